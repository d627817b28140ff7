#include "gui/ConeBeamGeometryControllerForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace
{
	/// The widest value a field of a real acquisition may need, in mm or degrees.
	constexpr double fieldLimit = 1e6;

	QString tr(const char* text) { return QCoreApplication::translate("ConeBeamGeometryController", text); }

	QDoubleSpinBox* field(QWidget* parent, const char* name, const QString& suffix)
	{
		auto* box = new QDoubleSpinBox(parent);
		box->setObjectName(name);
		box->setRange(-fieldLimit, fieldLimit);
		box->setDecimals(4);
		box->setSingleStep(1.0);
		box->setSuffix(suffix);
		// A typed value counts when it is complete, not at every key.
		box->setKeyboardTracking(false);
		// Sized by its range the field would ask for a million with four decimals; as wide as a
		// real distance it leaves the panel as narrow as its form, and a longer value scrolls.
		box->setMinimumWidth(box->fontMetrics().horizontalAdvance(QString("-0000.0000") + suffix) + 24);
		return box;
	}

	QLabel* rowLabel(QWidget* parent, const char* name, QDoubleSpinBox* buddy)
	{
		auto* label = new QLabel(parent);
		label->setObjectName(name);
		label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
		label->setBuddy(buddy);
		return label;
	}

	void addRow(QGridLayout* grid, int row, QLabel*& label, const char* labelName, QDoubleSpinBox*& box, const char* boxName, const QString& suffix, QWidget* parent)
	{
		box = field(parent, boxName, suffix);
		label = rowLabel(parent, labelName, box);
		grid->addWidget(label, row, 0);
		grid->addWidget(box, row, 1);
	}
}

void Ui_ConeBeamGeometryController::setupUi(QWidget* panel)
{
	if (panel->objectName().isEmpty())
		panel->setObjectName("ConeBeamGeometryController");
	panel->resize(373, 534);
	const QString mm = " mm", degrees = QString(" ") + QChar(0x00B0);

	verticalLayout = new QVBoxLayout(panel);
	verticalLayout->setObjectName("verticalLayout");
	gridLayout_8 = new QGridLayout;
	gridLayout_8->setObjectName("gridLayout_8");
	checkBoxUseMatrices = new QCheckBox(panel);
	checkBoxUseMatrices->setObjectName("checkBoxUseMatrices");
	gridLayout_8->addWidget(checkBoxUseMatrices, 0, 3);
	pushButtonToggleMotion = new QPushButton(panel);
	pushButtonToggleMotion->setObjectName("pushButtonToggleMotion");
	pushButtonToggleMotion->setCheckable(true);
	gridLayout_8->addWidget(pushButtonToggleMotion, 0, 4);
	label = new QLabel(panel);
	label->setObjectName("label");
	gridLayout_8->addWidget(label, 1, 3);
	comboBoxMatrixFormat = new QComboBox(panel);
	comboBoxMatrixFormat->setObjectName("comboBoxMatrixFormat");
	for (int i = 0; i < 5; ++i)
		comboBoxMatrixFormat->addItem(QString());
	gridLayout_8->addWidget(comboBoxMatrixFormat, 1, 4);
	pushButtonLoadMatrices = new QPushButton(panel);
	pushButtonLoadMatrices->setObjectName("pushButtonLoadMatrices");
	gridLayout_8->addWidget(pushButtonLoadMatrices, 2, 3);
	pushButtonExportGeometry = new QPushButton(panel);
	pushButtonExportGeometry->setObjectName("pushButtonExportGeometry");
	gridLayout_8->addWidget(pushButtonExportGeometry, 2, 4);
	verticalLayout->addLayout(gridLayout_8);

	tabWidgetGeom = new QTabWidget(panel);
	tabWidgetGeom->setObjectName("tabWidgetGeom");

	tab = new QWidget;
	tab->setObjectName("tab");
	gridLayout = new QGridLayout(tab);
	gridLayout->setObjectName("gridLayout");
	addRow(gridLayout, 0, label_9, "label_9", doubleSpinBoxGeomSD, "doubleSpinBoxGeomSD", mm, tab);
	addRow(gridLayout, 1, label_10, "label_10", doubleSpinBoxGeomSP, "doubleSpinBoxGeomSP", mm, tab);
	addRow(gridLayout, 2, label_11, "label_11", doubleSpinBoxGeomAO, "doubleSpinBoxGeomAO", degrees, tab);
	addRow(gridLayout, 3, label_12, "label_12", doubleSpinBoxGeomAR, "doubleSpinBoxGeomAR", degrees, tab);
	addRow(gridLayout, 4, label_13, "label_13", doubleSpinBoxGeomTA, "doubleSpinBoxGeomTA", degrees, tab);
	addRow(gridLayout, 5, labelIntensityScaling, "labelIntensityScaling", doubleSpinBoxIntensityScaling, "doubleSpinBoxIntensityScaling", QString(), tab);
	// A source on the far side of its detector (or on it) projects nothing: the distance is positive.
	doubleSpinBoxGeomSD->setRange(0.0001, fieldLimit);
	doubleSpinBoxGeomSD->setToolTip(tr("Distance from the X-ray source to the detector, greater than 0"));
	doubleSpinBoxIntensityScaling->setRange(0.0001, fieldLimit);
	doubleSpinBoxIntensityScaling->setSingleStep(0.1);
	doubleSpinBoxIntensityScaling->setValue(1.0);
	tabWidgetGeom->addTab(tab, QString());

	tab_2 = new QWidget;
	tab_2->setObjectName("tab_2");
	gridLayout_3 = new QGridLayout(tab_2);
	gridLayout_3->setObjectName("gridLayout_3");
	addRow(gridLayout_3, 0, label_14, "label_14", doubleSpinBoxGeomDSX, "doubleSpinBoxGeomDSX", mm, tab_2);
	addRow(gridLayout_3, 1, label_15, "label_15", doubleSpinBoxGeomDSY, "doubleSpinBoxGeomDSY", mm, tab_2);
	addRow(gridLayout_3, 2, label_16, "label_16", doubleSpinBoxGeomDO, "doubleSpinBoxGeomDO", mm, tab_2);
	addRow(gridLayout_3, 3, label_17, "label_17", doubleSpinBoxGeomDR, "doubleSpinBoxGeomDR", degrees, tab_2);
	addRow(gridLayout_3, 4, label_18, "label_18", doubleSpinBoxGeomDSHX, "doubleSpinBoxGeomDSHX", mm, tab_2);
	addRow(gridLayout_3, 5, label_19, "label_19", doubleSpinBoxGeomDSHY, "doubleSpinBoxGeomDSHY", mm, tab_2);
	tabWidgetGeom->addTab(tab_2, QString());

	tab_4 = new QWidget;
	tab_4->setObjectName("tab_4");
	boxLayout_4 = new QVBoxLayout(tab_4);
	boxLayout_4->setObjectName("boxLayout_4");
	gridLayout_5 = new QGridLayout;
	gridLayout_5->setObjectName("gridLayout_5");
	addRow(gridLayout_5, 0, label_20, "label_20", doubleSpinBoxGeomVS, "doubleSpinBoxGeomVS", mm, tab_4);
	boxLayout_4->addLayout(gridLayout_5);
	tabWidgetVol = new QTabWidget(tab_4);
	tabWidgetVol->setObjectName("tabWidgetVol");
	volMatrixTab = new QWidget;
	volMatrixTab->setObjectName("volMatrixTab");
	boxLayout_5 = new QVBoxLayout(volMatrixTab);
	boxLayout_5->setObjectName("boxLayout_5");
	tabWidgetVol->addTab(volMatrixTab, QString());
	volParamTab = new QWidget;
	volParamTab->setObjectName("volParamTab");
	gridLayoutVolParameters = new QGridLayout(volParamTab);
	gridLayoutVolParameters->setObjectName("gridLayoutVolParameters");
	addRow(gridLayoutVolParameters, 1, label_21, "label_21", doubleSpinBoxGeomVOX, "doubleSpinBoxGeomVOX", mm, volParamTab);
	addRow(gridLayoutVolParameters, 2, label_22, "label_22", doubleSpinBoxGeomVOY, "doubleSpinBoxGeomVOY", mm, volParamTab);
	addRow(gridLayoutVolParameters, 3, label_23, "label_23", doubleSpinBoxGeomVOZ, "doubleSpinBoxGeomVOZ", mm, volParamTab);
	addRow(gridLayoutVolParameters, 4, label_24, "label_24", doubleSpinBoxGeomVRX, "doubleSpinBoxGeomVRX", degrees, volParamTab);
	addRow(gridLayoutVolParameters, 5, label_25_1, "label_25_1", doubleSpinBoxGeomVRY, "doubleSpinBoxGeomVRY", degrees, volParamTab);
	addRow(gridLayoutVolParameters, 6, label_25_2, "label_25_2", doubleSpinBoxGeomVRZ, "doubleSpinBoxGeomVRZ", degrees, volParamTab);
	addRow(gridLayoutVolParameters, 7, label_25_3, "label_25_3", doubleSpinBoxIsoMatRotCtrX, "doubleSpinBoxIsoMatRotCtrX", mm, volParamTab);
	addRow(gridLayoutVolParameters, 8, label_25_4, "label_25_4", doubleSpinBoxIsoMatRotCtrY, "doubleSpinBoxIsoMatRotCtrY", mm, volParamTab);
	addRow(gridLayoutVolParameters, 9, label_25_5, "label_25_5", doubleSpinBoxIsoMatRotCtrZ, "doubleSpinBoxIsoMatRotCtrZ", mm, volParamTab);
	tabWidgetVol->addTab(volParamTab, QString());
	boxLayout_4->addWidget(tabWidgetVol);
	tabWidgetGeom->addTab(tab_4, QString());
	verticalLayout->addWidget(tabWidgetGeom);

	QWidget::setTabOrder(tabWidgetGeom, doubleSpinBoxGeomSD);
	QWidget* order[] = {doubleSpinBoxGeomSD, doubleSpinBoxGeomSP, doubleSpinBoxGeomAO, doubleSpinBoxGeomAR, doubleSpinBoxGeomTA, doubleSpinBoxGeomDSX, doubleSpinBoxGeomDSY,
						doubleSpinBoxGeomDO, doubleSpinBoxGeomDR, doubleSpinBoxGeomDSHX, doubleSpinBoxGeomDSHY, doubleSpinBoxGeomVS};
	for (size_t i = 1; i < std::size(order); ++i)
		QWidget::setTabOrder(order[i - 1], order[i]);

	retranslateUi(panel);
	tabWidgetGeom->setCurrentIndex(0);
}

void Ui_ConeBeamGeometryController::retranslateUi(QWidget* panel)
{
	panel->setWindowTitle(tr("Geometry"));
	checkBoxUseMatrices->setText(tr("Use Matrices"));
	pushButtonToggleMotion->setText(tr("Toggle Motion"));
	label->setText(tr("Matrix Format: "));
	const char* formats[] = {"OpenCV projections", "OpenGL projections", "Iso-matrices", "Ini format", "All formats"};
	for (int i = 0; i < 5; ++i)
		comboBoxMatrixFormat->setItemText(i, tr(formats[i]));
	pushButtonLoadMatrices->setText(tr("Load Matrices ..."));
	pushButtonExportGeometry->setText(tr("Export"));
	label_9->setText(tr("source-detector:"));
	label_10->setText(tr("source-iso-center:"));
	label_11->setText(tr("angle offset (rotation Z):"));
	label_12->setText(tr("angle range:"));
	label_13->setText(tr("tilt angle:"));
	labelIntensityScaling->setText(tr("intensity scaling:"));
	label_14->setText(tr("size X:"));
	label_15->setText(tr("size Y:"));
	label_16->setText(tr("offset X:"));
	label_17->setText(tr("rotation:"));
	label_18->setText(tr("shear X:"));
	label_19->setText(tr("shear Y:"));
	label_20->setText(tr("Volume size:"));
	label_21->setText(tr("offset X:"));
	label_22->setText(tr("offset Y:"));
	label_23->setText(tr("offset Z:"));
	label_24->setText(tr("rotation X:"));
	label_25_1->setText(tr("rotation Y:"));
	label_25_2->setText(tr("rotation Z (angle Offset):"));
	label_25_3->setText(tr(" \"Rotation\" center X :"));
	label_25_4->setText(tr(" \"Rotation\" center Y :"));
	label_25_5->setText(tr(" \"Rotation\" center Z :"));
	tabWidgetGeom->setTabText(tabWidgetGeom->indexOf(tab), tr("Global"));
	tabWidgetGeom->setTabText(tabWidgetGeom->indexOf(tab_2), tr("Detector"));
	tabWidgetGeom->setTabText(tabWidgetGeom->indexOf(tab_4), tr("Volume"));
	tabWidgetVol->setTabText(tabWidgetVol->indexOf(volMatrixTab), tr("Iso-Matrix"));
	tabWidgetVol->setTabText(tabWidgetVol->indexOf(volParamTab), tr("Parameters"));
}
