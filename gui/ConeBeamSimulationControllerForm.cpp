#include "gui/ConeBeamSimulationControllerForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace
{
	QString tr(const char* text) { return QCoreApplication::translate("ConeBeamSimulationController", text); }

	template <class T>
	T* make(QWidget* parent, const char* name)
	{
		auto* w = new T(parent);
		w->setObjectName(name);
		return w;
	}

	QLabel* rowLabel(QWidget* parent, const char* name)
	{
		auto* label = make<QLabel>(parent, name);
		label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
		return label;
	}

	QSpinBox* intBox(QWidget* parent, const char* name, int minimum, int maximum, int value)
	{
		auto* box = make<QSpinBox>(parent, name);
		box->setRange(minimum, maximum);
		box->setValue(value);
		return box;
	}

	QDoubleSpinBox* motionBox(QWidget* parent, const char* name)
	{
		auto* box = make<QDoubleSpinBox>(parent, name);
		box->setDecimals(1);
		box->setRange(-999.9, 999.9);
		box->setValue(0.0);
		return box;
	}
}

void Ui_ConeBeamSimulationController::setupUi(QWidget* panel)
{
	if (panel->objectName().isEmpty())
		panel->setObjectName("ConeBeamSimulationController");
	panel->resize(525, 426);
	gridLayout_2 = new QGridLayout(panel);
	gridLayout_2->setObjectName("gridLayout_2");
	gridLayout_2->setContentsMargins(0, 0, 0, 0);
	widget = make<QWidget>(panel, "widget");
	widget->setProperty("expandable", true);
	verticalLayout_2 = new QVBoxLayout(widget);
	verticalLayout_2->setObjectName("verticalLayout_2");

	gridLayout_3 = new QGridLayout;
	gridLayout_3->setObjectName("gridLayout_3");
	labelGeom = make<QLabel>(widget, "labelGeom");
	gridLayout_3->addWidget(labelGeom, 0, 0, 1, 2);
	comboBoxSimGeom = make<QComboBox>(widget, "comboBoxSimGeom");
	for (int i = 0; i < 8; ++i)
		comboBoxSimGeom->addItem(QString());
	gridLayout_3->addWidget(comboBoxSimGeom, 0, 2, 1, 5);
	labelMotion = make<QLabel>(widget, "labelMotion");
	gridLayout_3->addWidget(labelMotion, 1, 0, 1, 2);
	comboBoxSimMotion = make<QComboBox>(widget, "comboBoxSimMotion");
	for (int i = 0; i < 8; ++i)
		comboBoxSimMotion->addItem(QString());
	gridLayout_3->addWidget(comboBoxSimMotion, 1, 2, 1, 5);
	label_11 = make<QLabel>(widget, "label_11");
	gridLayout_3->addWidget(label_11, 2, 0, 1, 2);
	comboBoxProjection = make<QComboBox>(widget, "comboBoxProjection");
	comboBoxProjection->addItem(QString());
	comboBoxProjection->addItem(QString());
	gridLayout_3->addWidget(comboBoxProjection, 2, 2, 1, 5);
	label = rowLabel(widget, "label");
	gridLayout_3->addWidget(label, 3, 0);
	spinBoxWidth = intBox(widget, "spinBoxWidth", 1, 9999, 512);
	spinBoxWidth->setMinimumWidth(45);
	gridLayout_3->addWidget(spinBoxWidth, 3, 1);
	label_2 = rowLabel(widget, "label_2");
	gridLayout_3->addWidget(label_2, 3, 2);
	spinBoxHeight = intBox(widget, "spinBoxHeight", 1, 9999, 512);
	gridLayout_3->addWidget(spinBoxHeight, 3, 3);
	label_3 = rowLabel(widget, "label_3");
	gridLayout_3->addWidget(label_3, 3, 4, 1, 2);
	spinBoxFrames = intBox(widget, "spinBoxFrames", 1, 9999, 400);
	gridLayout_3->addWidget(spinBoxFrames, 3, 6);
	label_6 = rowLabel(widget, "label_6");
	gridLayout_3->addWidget(label_6, 4, 0);
	comboBoxDataType = make<QComboBox>(widget, "comboBoxDataType");
	for (int i = 0; i < 8; ++i)
		comboBoxDataType->addItem(QString());
	gridLayout_3->addWidget(comboBoxDataType, 4, 1);
	label_4 = rowLabel(widget, "label_4");
	gridLayout_3->addWidget(label_4, 4, 2, 1, 4);
	spinBoxI0 = make<QDoubleSpinBox>(widget, "spinBoxI0");
	spinBoxI0->setDecimals(4);
	spinBoxI0->setRange(0.1, 1.0);
	spinBoxI0->setSingleStep(0.1);
	spinBoxI0->setValue(1.0);
	gridLayout_3->addWidget(spinBoxI0, 4, 6);
	checkBoxPoissonNoise = make<QCheckBox>(widget, "checkBoxPoissonNoise");
	gridLayout_3->addWidget(checkBoxPoissonNoise, 5, 0, 1, 7);
	checkBoxShowGeometry = make<QCheckBox>(widget, "checkBoxShowGeometry");
	gridLayout_3->addWidget(checkBoxShowGeometry, 6, 0, 1, 7);
	checkBoxContinuousOutput = make<QCheckBox>(widget, "checkBoxContinuousOutput");
	gridLayout_3->addWidget(checkBoxContinuousOutput, 7, 0, 1, 7);
	checkBoxMotionParams = make<QCheckBox>(widget, "checkBoxMotionParams");
	gridLayout_3->addWidget(checkBoxMotionParams, 8, 0, 2, 7);
	verticalLayout_2->addLayout(gridLayout_3);

	groupBoxMotionParams = make<QGroupBox>(widget, "groupBoxMotionParams");
	verticalLayout = new QVBoxLayout(groupBoxMotionParams);
	verticalLayout->setObjectName("verticalLayout");
	gridLayout = new QGridLayout;
	gridLayout->setObjectName("gridLayout");
	label_8 = rowLabel(groupBoxMotionParams, "label_8");
	gridLayout->addWidget(label_8, 0, 0);
	spinBoxPosStart = intBox(groupBoxMotionParams, "spinBoxPosStart", 0, 999, 0);
	spinBoxPosTurn = intBox(groupBoxMotionParams, "spinBoxPosTurn", 0, 999, 0);
	spinBoxPosEnd = intBox(groupBoxMotionParams, "spinBoxPosEnd", 0, 999, 0);
	gridLayout->addWidget(spinBoxPosStart, 0, 1);
	gridLayout->addWidget(spinBoxPosTurn, 0, 2);
	gridLayout->addWidget(spinBoxPosEnd, 0, 3);
	label_9 = rowLabel(groupBoxMotionParams, "label_9");
	gridLayout->addWidget(label_9, 1, 0);
	doubleSpinBoxAmpStart = motionBox(groupBoxMotionParams, "doubleSpinBoxAmpStart");
	doubleSpinBoxAmpTurn = motionBox(groupBoxMotionParams, "doubleSpinBoxAmpTurn");
	doubleSpinBoxAmpEnd = motionBox(groupBoxMotionParams, "doubleSpinBoxAmpEnd");
	gridLayout->addWidget(doubleSpinBoxAmpStart, 1, 1);
	gridLayout->addWidget(doubleSpinBoxAmpTurn, 1, 2);
	gridLayout->addWidget(doubleSpinBoxAmpEnd, 1, 3);
	label_10 = rowLabel(groupBoxMotionParams, "label_10");
	gridLayout->addWidget(label_10, 2, 0);
	doubleSpinBoxOfsX = motionBox(groupBoxMotionParams, "doubleSpinBoxOfsX");
	doubleSpinBoxOfsY = motionBox(groupBoxMotionParams, "doubleSpinBoxOfsY");
	doubleSpinBoxOfsZ = motionBox(groupBoxMotionParams, "doubleSpinBoxOfsZ");
	gridLayout->addWidget(doubleSpinBoxOfsX, 2, 1);
	gridLayout->addWidget(doubleSpinBoxOfsY, 2, 2);
	gridLayout->addWidget(doubleSpinBoxOfsZ, 2, 3);
	verticalLayout->addLayout(gridLayout);
	horizontalLayout_4 = new QHBoxLayout;
	horizontalLayout_4->setObjectName("horizontalLayout_4");
	label_5 = rowLabel(groupBoxMotionParams, "label_5");
	horizontalLayout_4->addWidget(label_5);
	spinBoxPar = intBox(groupBoxMotionParams, "spinBoxPar", 0, 6, 0);
	horizontalLayout_4->addWidget(spinBoxPar);
	checkBoxPlot = make<QCheckBox>(groupBoxMotionParams, "checkBoxPlot");
	horizontalLayout_4->addWidget(checkBoxPlot);
	pushButtonOffset = make<QPushButton>(groupBoxMotionParams, "pushButtonOffset");
	horizontalLayout_4->addWidget(pushButtonOffset);
	verticalLayout->addLayout(horizontalLayout_4);
	verticalLayout_2->addWidget(groupBoxMotionParams);

	pushButtonCompute = make<QPushButton>(widget, "pushButtonCompute");
	verticalLayout_2->addWidget(pushButtonCompute);
	gridLayout_2->addWidget(widget, 0, 0);

	retranslateUi(panel);
}

void Ui_ConeBeamSimulationController::retranslateUi(QWidget* panel)
{
	panel->setWindowTitle(tr("Cone-beam Simulation"));
	labelGeom->setText(tr("Geometry:"));
	const char* geometries[] = {"Half scan", "Full scan", "Short scan", "Single X-Ray shot", "Biplanar shot", "EOS", "C-Arm", "Cardiovascular C-Arm"};
	for (int i = 0; i < 8; ++i)
		comboBoxSimGeom->setItemText(i, tr(geometries[i]));
	labelMotion->setText(tr("Motion:"));
	const char* motions[] = {"No Motion", "Following Detector", "Nod after 25%", "Nod after 50%", "Nod after 75%", "Device Jitter ", "Ramp", "Iso-jitter"};
	for (int i = 0; i < 8; ++i)
		comboBoxSimMotion->setItemText(i, tr(motions[i]));
	label_11->setText(tr("Projection:"));
	comboBoxProjection->setItemText(0, tr("Photon count projection"));
	comboBoxProjection->setItemText(1, tr("Log-converted attenuation projection"));
	label->setText(tr("width:"));
	label_2->setText(tr("height:"));
	label_3->setText(tr("frames:"));
	label_6->setText(tr("data type:"));
	const char* types[] = {"Float", "HFloat", "Int", "UInt", "Short", "UShort", "Byte", "UByte"};
	for (int i = 0; i < 8; ++i)
		comboBoxDataType->setItemText(i, tr(types[i]));
	label_4->setText(tr("air value intensity:"));
	checkBoxPoissonNoise->setText(tr("Poisson noise (only for photon count projections)"));
	checkBoxShowGeometry->setText(tr("Show geometry visualisation"));
	checkBoxContinuousOutput->setText(tr("Continuously update output after compute"));
	checkBoxMotionParams->setText(tr("Advanced motion parameter settings"));
	groupBoxMotionParams->setTitle(tr("Motion Parameters"));
	label_8->setText(tr("position:"));
	label_9->setText(tr("amplitude:"));
	label_10->setText(tr("offset:"));
	label_5->setText(tr("par:"));
	checkBoxPlot->setText(tr("Show plot"));
	pushButtonOffset->setText(tr("Choose Offset"));
	pushButtonCompute->setText(tr("Compute"));
}
