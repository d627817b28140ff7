#include "host/gui/AlgorithmController.h"

#include "host/gui/MainWindowBase.h"

#include <QToolButton>
#include <QVBoxLayout>

namespace Kestrion
{
	DefaultControllerDecorator::DefaultControllerDecorator(QWidget* panel, const QString& title, QWidget* parent)
		: QFrame(parent)
		, m_panel(panel)
		, m_title(new QToolButton(this))
		, m_close(new QToolButton(this))
	{
		setFrameShape(QFrame::StyledPanel);
		auto* layout = new QVBoxLayout(this);
		auto* header = new QHBoxLayout;
		m_title->setText(title);
		m_title->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
		m_title->setArrowType(Qt::DownArrow);
		m_title->setAutoRaise(true);
		m_close->setText(tr("Close"));
		m_close->setAutoRaise(true);
		header->addWidget(m_title, 1);
		header->addWidget(m_close);
		layout->addLayout(header);
		layout->addWidget(panel);
		connect(m_title, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });
		connect(m_close, &QToolButton::clicked, this, [this] {
			if (auto* window = qobject_cast<MainWindowBase*>(this->window()))
				window->closePanel(this);
		});
	}

	void DefaultControllerDecorator::setExpanded(bool expanded)
	{
		m_expanded = expanded;
		m_panel->setVisible(expanded);
		m_title->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
	}

	void DefaultControllerDecorator::setClosable(bool closable)
	{
		m_closable = closable;
		m_close->setVisible(closable);
	}

	DisplayWidgetMulti* AlgorithmController::display() const { return m_mainWindow ? m_mainWindow->displayWidget() : nullptr; }

	QWidget* AlgorithmController::dialogParent() { return m_mainWindow ? static_cast<QWidget*>(m_mainWindow) : widget(); }
}
