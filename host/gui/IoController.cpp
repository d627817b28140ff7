#include "host/gui/IoController.h"

#include "host/gui/QtHelpers.h"
#include "host/lib/IoAlgorithm.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace Kestrion
{
	IoController::IoController(IoAlgorithm* algorithm, bool chooseFolder, bool save, QWidget* parent)
		: DefaultAlgorithmController(algorithm, QString(), false, false, parent)
		, m_io(algorithm)
		, m_chooseFolder(chooseFolder)
		, m_save(save)
	{
	}

	void IoController::init()
	{
		auto* row = new QHBoxLayout;
		m_location = new QLineEdit(this);
		if (m_io)
			m_location->setText(QString::fromStdString(m_io->location()));
		auto* browse = new QPushButton(tr("Browse..."), this);
		row->addWidget(m_location, 1);
		row->addWidget(browse);
		layout()->addLayout(row);
		connect(browse, &QPushButton::clicked, this, [this] {
			const QString chosen = m_chooseFolder ? QtHelpers::getExistingDirectory(this, "IoController", tr("Location"), m_location->text())
									: m_save     ? QtHelpers::getSaveFilename(this, "IoController", tr("Location"), QString(), m_location->text())
												 : QtHelpers::getOpenFilename(this, "IoController", tr("Location"), QString(), m_location->text());
			if (!chosen.isEmpty())
				m_location->setText(chosen);
		});
		DefaultAlgorithmController::init();
		computeButton()->setText(m_save ? tr("Save") : tr("Load"));
	}

	void IoController::onCompute()
	{
		if (m_io && m_location)
			m_io->setLocation(m_location->text().toStdString());
		DefaultAlgorithmController::onCompute();
	}
}
