/*
 * Builds the dialog's widgets by hand and turns a press of the Delete button or key into a
 * deletion request. setPoints fills the list and stores in each line the index of its point, and
 * the slot deletePoint() reads those indices back and emits the signal of the same name with the
 * frame given last. The receiver may call setPoints from within that signal, so the slot does not
 * hold on to list items across it.
 */
#include "gui/PointEditorDialog.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <string>

void Ui_PointEditorDialog::setupUi(QDialog* dialog)
{
	if (dialog->objectName().isEmpty())
		dialog->setObjectName(QString::fromUtf8("PointEditorDialog"));
	dialog->resize(379, 278);
	verticalLayout = new QVBoxLayout(dialog);
	verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));
	pointList = new QListWidget(dialog);
	pointList->setObjectName(QString::fromUtf8("pointList"));
	pointList->setSelectionMode(QAbstractItemView::SingleSelection);
	verticalLayout->addWidget(pointList);
	// Made without a parent, unlike the widgets: addLayout below hands it to the vertical layout,
	// which then owns it.
	horizontalLayout = new QHBoxLayout();
	horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
	pushButtonDelete = new QPushButton(dialog);
	pushButtonDelete->setObjectName(QString::fromUtf8("pushButtonDelete"));
	horizontalLayout->addWidget(pushButtonDelete);
	horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
	buttonBox = new QDialogButtonBox(dialog);
	buttonBox->setObjectName(QString::fromUtf8("buttonBox"));
	buttonBox->setOrientation(Qt::Horizontal);
	buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
	horizontalLayout->addWidget(buttonBox);
	verticalLayout->addLayout(horizontalLayout);

	retranslateUi(dialog);
	QObject::connect(buttonBox, SIGNAL(accepted()), dialog, SLOT(accept()));
	QObject::connect(buttonBox, SIGNAL(rejected()), dialog, SLOT(reject()));
	// The signature in the string picks the slot without arguments, not the signal
	// deletePoint(int, int) of the same name.
	QObject::connect(pushButtonDelete, SIGNAL(clicked()), dialog, SLOT(deletePoint()));
	QMetaObject::connectSlotsByName(dialog);
}

void Ui_PointEditorDialog::retranslateUi(QDialog* dialog)
{
	dialog->setWindowTitle(QCoreApplication::translate("PointEditorDialog", "Point Editor"));
	pushButtonDelete->setText(QCoreApplication::translate("PointEditorDialog", "Delete"));
}

namespace Kestrion::CT
{
	PointEditorDialog::PointEditorDialog(QWidget* parent)
		: QDialog(parent)
		, m_ui(std::make_unique<Ui_PointEditorDialog>())
	{
		m_ui->setupUi(this);
	}

	PointEditorDialog::~PointEditorDialog() = default;

	void PointEditorDialog::setPoints(int frame, const std::vector<ConeBeamCalibrationPointInfo>& points)
	{
		m_frame = frame;
		m_ui->pointList->clear();
		for (size_t i = 0; i < points.size(); ++i)
		{
			// The label shows the track and the stored data the position in the vector, and the
			// two need not agree: tracks 4 and 7 give the lines "Point 5" and "Point 8" with the
			// indices 0 and 1.
			auto* item = new QListWidgetItem(QString::fromStdString("Point " + std::to_string(points[i].track + 1)));
			item->setData(Qt::UserRole, int(i));
			m_ui->pointList->addItem(item);
		}
	}

	void PointEditorDialog::clear() { m_ui->pointList->clear(); }

	void PointEditorDialog::deletePoint()
	{
		// The indices are read before the first request: a receiver may refill the list (and so
		// delete these items) while the signal is delivered.
		std::vector<int> indices;
		for (QListWidgetItem* item : m_ui->pointList->selectedItems())
			indices.push_back(item->data(Qt::UserRole).toInt());
		// The two arguments select the signal, so this does not call the slot again.
		for (int index : indices)
			emit deletePoint(m_frame, index);
		// Whatever is still selected now belongs to the list as it is after the requests.
		qDeleteAll(m_ui->pointList->selectedItems());
	}

	void PointEditorDialog::keyPressEvent(QKeyEvent* event)
	{
		if (event->key() == Qt::Key_Delete)
			deletePoint();
		// Every other key stays here: Escape and Enter must not close the dialog.
	}
}
