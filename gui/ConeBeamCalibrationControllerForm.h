#pragma once
// The form of the phantom calibration panel: three tabs (point extraction, phantom, calibration),
// the output-folder row and the Run / Save Calibration row. Built in code; every widget and
// layout carries its member's name as object name. The panel fills the values from the algorithm.
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpacerItem;
class QSpinBox;
class QTabWidget;
class QToolButton;
class QVBoxLayout;
class QWidget;

class Ui_ConeBeamCalibrationController
{
public:
	QVBoxLayout* verticalLayout = nullptr;
	QTabWidget* tab = nullptr;

	// Point extraction
	QWidget* tabPointExtraction = nullptr;
	QVBoxLayout* verticalLayout_2 = nullptr;
	QGridLayout* gridLayout_4 = nullptr;
	QDoubleSpinBox *doubleSpinBoxMinDiameter = nullptr, *doubleSpinBoxMaxDiameter = nullptr;
	QLabel *label_24 = nullptr, *label_23 = nullptr, *label_25 = nullptr, *label_21 = nullptr;
	QCheckBox* checkBoxAdvancedSettings = nullptr;
	QWidget* widgetAdvancedSettings = nullptr;
	QGridLayout* gridLayout_2 = nullptr;
	QLabel *label_44 = nullptr, *label_39 = nullptr, *label_43 = nullptr;
	QWidget* widgetEllipseSettings = nullptr;
	QGridLayout* advancedEllipseSettings = nullptr;
	QCheckBox* checkBoxDelPoints = nullptr;
	QDoubleSpinBox* doubleSpinBoxDelPointsMaxDist = nullptr;
	QCheckBox* checkBoxDuplPoints = nullptr;
	QDoubleSpinBox *doubleSpinBoxDuplPointsMaxDist = nullptr, *doubleSpinBoxIsoThreshold = nullptr;
	QCheckBox* checkBoxMirrorElpsPoints = nullptr;
	QSpinBox* spinBoxPointTolerance = nullptr;
	QLabel* label_42 = nullptr;
	QCheckBox* checkBoxCheckConvexity = nullptr;
	QDoubleSpinBox* doubleSpinBoxGradientThreshold = nullptr;
	QLabel* label_22 = nullptr;
	QSpinBox* spinBoxMinTrackLength = nullptr;
	QLabel *label_6 = nullptr, *label_45 = nullptr, *label_20 = nullptr;
	QSpinBox* spinBoxMatchingThreshold = nullptr;
	QDoubleSpinBox *spinBoxPointContrast = nullptr, *doubleSpinBoxRadiusThreshold = nullptr;
	QLabel* label_7 = nullptr;
	QCheckBox *checkBoxJoinTracks = nullptr, *checkBoxContrastEnhancement = nullptr;
	QHBoxLayout* horizontalLayout_7 = nullptr;
	QPushButton *pushButtonExtractCurrent = nullptr, *pushButtonExtractAll = nullptr;
	QHBoxLayout* horizontalLayout = nullptr;
	QPushButton *pushButtonTrackPoints = nullptr, *pushButtonJoinTracks = nullptr;
	QHBoxLayout* horizontalLayout_2 = nullptr;
	QPushButton *pushButtonShowAllPoints = nullptr, *pushButtonShowPointEditor = nullptr;
	QHBoxLayout* horizontalLayout_9 = nullptr;
	QPushButton *pushButtonClearPoints = nullptr, *pushButtonLoadPoints = nullptr, *pushButtonSavePoints = nullptr;
	QSpacerItem* verticalSpacer = nullptr;

	// Phantom
	QWidget* tabPhantom = nullptr;
	QVBoxLayout* verticalLayout_4 = nullptr;
	QComboBox* comboBoxPhantomConfiguration = nullptr;
	QHBoxLayout* horizontalLayout_4 = nullptr;
	QSpacerItem* horizontalSpacer = nullptr;
	QPushButton *pushButtonSavePhantom = nullptr, *pushButtonDeletePhantom = nullptr;
	QGridLayout* gridLayout = nullptr;
	QLabel *label_18 = nullptr, *label = nullptr, *label_4 = nullptr, *label_3 = nullptr, *label_5 = nullptr, *label_17 = nullptr, *label_16 = nullptr;
	QSpinBox* spinBoxPhantomSpheres = nullptr;
	QDoubleSpinBox *doubleSpinBoxPhantomDeltaHeight = nullptr, *doubleSpinBoxPhantomDeltaAngle = nullptr, *doubleSpinBoxPhantomDiameter = nullptr;
	QCheckBox *checkBoxPhantomDoubleHelix = nullptr, *checkBoxPhantomCircular = nullptr;
	QHBoxLayout* horizontalLayout_5 = nullptr;
	QCheckBox* checkBoxCustomPhantom = nullptr;
	QPushButton* pushButtonLoadPhantom = nullptr;
	QSpacerItem* verticalSpacer_2 = nullptr;

	// Calibration
	QWidget* tabCalibration = nullptr;
	QVBoxLayout* verticalLayout_5 = nullptr;
	QGroupBox* groupBoxOptimizeDeviceParameters = nullptr;
	QGridLayout* gridLayout_6 = nullptr;
	QCheckBox *checkBoxAngleRange = nullptr, *checkBoxDetShearX = nullptr, *checkBoxReconRotY = nullptr, *checkBoxSrcPatDist = nullptr, *checkBoxTilt = nullptr,
			  *checkBoxReconOffsetX = nullptr, *checkBoxSrcDetDist = nullptr, *checkBoxAngleStart = nullptr, *checkBoxReconOffsetY = nullptr, *checkBoxReconRotX = nullptr,
			  *checkBoxReconOffsetZ = nullptr, *checkBoxDetRotation = nullptr, *checkBoxDetOffsetX = nullptr, *checkBoxDetShearY = nullptr;
	QCheckBox *checkBoxAlignMatricesToDevPars = nullptr, *checkBoxOptimizePoints = nullptr;
	QHBoxLayout* horizontalLayout_3 = nullptr;
	QCheckBox* checkBoxFixedSourcePatientDistance = nullptr;
	QDoubleSpinBox* doubleSpinBoxFixedSourcePatientDistance = nullptr;
	QHBoxLayout* horizontalLayout_8 = nullptr;
	QLabel* label_40 = nullptr;
	QDoubleSpinBox* doubleSpinBoxPixelSize = nullptr;
	QLabel* label_41 = nullptr;
	QSpacerItem* horizontalSpacer_2 = nullptr;
	QPushButton* pushButtonCalibrate = nullptr;
	QSpacerItem* verticalSpacer_3 = nullptr;

	// Below the tabs
	QHBoxLayout* horizontalLayout_10 = nullptr;
	QLabel* label_2 = nullptr;
	QLineEdit* lineEditOutputFolder = nullptr;
	QToolButton* toolButtonBrowseForOutputFolder = nullptr;
	QHBoxLayout* horizontalLayout_6 = nullptr;
	QPushButton *pushButtonRun = nullptr, *pushButtonSaveCalibration = nullptr;

	void setupUi(QWidget* panel);
	void retranslateUi(QWidget* panel);
};

namespace Ui
{
	class ConeBeamCalibrationController : public Ui_ConeBeamCalibrationController
	{
	};
}
