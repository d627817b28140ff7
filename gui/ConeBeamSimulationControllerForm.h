#pragma once
// The form of the cone-beam simulation panel: presets, projection kind, frame size and count,
// pixel type, air intensity and noise in one grid, the advanced motion parameters in a group box
// below, and the compute button. Built in code; every widget carries its object name.
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class QVBoxLayout;
class QWidget;

class Ui_ConeBeamSimulationController
{
public:
	QGridLayout* gridLayout_2 = nullptr;
	QWidget* widget = nullptr;
	QVBoxLayout* verticalLayout_2 = nullptr;
	QGridLayout* gridLayout_3 = nullptr;
	QLabel *labelGeom = nullptr, *labelMotion = nullptr, *label_11 = nullptr, *label = nullptr, *label_2 = nullptr, *label_3 = nullptr, *label_6 = nullptr,
		   *label_4 = nullptr;
	QComboBox *comboBoxSimGeom = nullptr, *comboBoxSimMotion = nullptr, *comboBoxProjection = nullptr, *comboBoxDataType = nullptr;
	QSpinBox *spinBoxWidth = nullptr, *spinBoxHeight = nullptr, *spinBoxFrames = nullptr;
	QDoubleSpinBox* spinBoxI0 = nullptr;
	QCheckBox *checkBoxPoissonNoise = nullptr, *checkBoxShowGeometry = nullptr, *checkBoxContinuousOutput = nullptr, *checkBoxMotionParams = nullptr;

	QGroupBox* groupBoxMotionParams = nullptr;
	QVBoxLayout* verticalLayout = nullptr;
	QGridLayout* gridLayout = nullptr;
	QLabel *label_8 = nullptr, *label_9 = nullptr, *label_10 = nullptr, *label_5 = nullptr;
	QSpinBox *spinBoxPosStart = nullptr, *spinBoxPosTurn = nullptr, *spinBoxPosEnd = nullptr, *spinBoxPar = nullptr;
	QDoubleSpinBox *doubleSpinBoxAmpStart = nullptr, *doubleSpinBoxAmpTurn = nullptr, *doubleSpinBoxAmpEnd = nullptr, *doubleSpinBoxOfsX = nullptr,
				   *doubleSpinBoxOfsY = nullptr, *doubleSpinBoxOfsZ = nullptr;
	QHBoxLayout* horizontalLayout_4 = nullptr;
	QCheckBox* checkBoxPlot = nullptr;
	QPushButton* pushButtonOffset = nullptr;
	QPushButton* pushButtonCompute = nullptr;

	void setupUi(QWidget* panel);
	void retranslateUi(QWidget* panel);
};

namespace Ui
{
	class ConeBeamSimulationController : public Ui_ConeBeamSimulationController
	{
	};
}
