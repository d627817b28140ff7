#pragma once
// The form of the legacy geometry editor: a grid of matrix controls above three tabs of number
// fields (global distances and angles, the detector, the reconstruction volume with its iso-matrix
// and pose parameters). Built in code; every widget carries its object name.
//
// The fields take any value of a real acquisition (up to 1e6 mm or degrees either way) with four
// decimals, so that showing a stored geometry never clamps or rounds what is stored.
class QComboBox;
class QCheckBox;
class QDoubleSpinBox;
class QFrame;
class QGridLayout;
class QLabel;
class QPushButton;
class QTabWidget;
class QVBoxLayout;
class QWidget;

class Ui_ConeBeamGeometryController
{
public:
	QVBoxLayout* verticalLayout = nullptr;
	QGridLayout* gridLayout_8 = nullptr;
	QCheckBox* checkBoxUseMatrices = nullptr;
	QPushButton* pushButtonToggleMotion = nullptr;
	QLabel* label = nullptr;
	QComboBox* comboBoxMatrixFormat = nullptr;
	QPushButton* pushButtonLoadMatrices = nullptr;
	QPushButton* pushButtonExportGeometry = nullptr;

	QTabWidget* tabWidgetGeom = nullptr;
	QWidget* tab = nullptr;
	QGridLayout* gridLayout = nullptr;
	QLabel *label_9 = nullptr, *label_10 = nullptr, *label_11 = nullptr, *label_12 = nullptr, *label_13 = nullptr, *labelIntensityScaling = nullptr;
	QDoubleSpinBox *doubleSpinBoxGeomSD = nullptr, *doubleSpinBoxGeomSP = nullptr, *doubleSpinBoxGeomAO = nullptr, *doubleSpinBoxGeomAR = nullptr,
				   *doubleSpinBoxGeomTA = nullptr, *doubleSpinBoxIntensityScaling = nullptr;

	QWidget* tab_2 = nullptr;
	QGridLayout* gridLayout_3 = nullptr;
	QLabel *label_14 = nullptr, *label_15 = nullptr, *label_16 = nullptr, *label_17 = nullptr, *label_18 = nullptr, *label_19 = nullptr;
	QDoubleSpinBox *doubleSpinBoxGeomDSX = nullptr, *doubleSpinBoxGeomDSY = nullptr, *doubleSpinBoxGeomDO = nullptr, *doubleSpinBoxGeomDR = nullptr,
				   *doubleSpinBoxGeomDSHX = nullptr, *doubleSpinBoxGeomDSHY = nullptr;

	QWidget* tab_4 = nullptr;
	QVBoxLayout* boxLayout_4 = nullptr;
	QGridLayout* gridLayout_5 = nullptr;
	QLabel* label_20 = nullptr;
	QDoubleSpinBox* doubleSpinBoxGeomVS = nullptr;
	QTabWidget* tabWidgetVol = nullptr;
	QWidget* volMatrixTab = nullptr;
	QVBoxLayout* boxLayout_5 = nullptr;
	QWidget* volParamTab = nullptr;
	QGridLayout* gridLayoutVolParameters = nullptr;
	QLabel *label_21 = nullptr, *label_22 = nullptr, *label_23 = nullptr, *label_24 = nullptr, *label_25_1 = nullptr, *label_25_2 = nullptr, *label_25_3 = nullptr,
		   *label_25_4 = nullptr, *label_25_5 = nullptr;
	QDoubleSpinBox *doubleSpinBoxGeomVOX = nullptr, *doubleSpinBoxGeomVOY = nullptr, *doubleSpinBoxGeomVOZ = nullptr, *doubleSpinBoxGeomVRX = nullptr,
				   *doubleSpinBoxGeomVRY = nullptr, *doubleSpinBoxGeomVRZ = nullptr, *doubleSpinBoxIsoMatRotCtrX = nullptr, *doubleSpinBoxIsoMatRotCtrY = nullptr,
				   *doubleSpinBoxIsoMatRotCtrZ = nullptr;

	/// Builds the form on `panel`.
	void setupUi(QWidget* panel);
	void retranslateUi(QWidget* panel);
};

namespace Ui
{
	class ConeBeamGeometryController : public Ui_ConeBeamGeometryController
	{
	};
}
