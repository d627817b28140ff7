#include "gui/GeometrySelfCalibrationController.h"

#include "optimisation/GeometrySelfCalibration.h"

namespace Kestrion::CT
{
	GeometrySelfCalibrationController::GeometrySelfCalibrationController(GeometrySelfCalibration* algorithm)
		: AlgorithmReconstructionDecoratorController(algorithm)
		, m_calibration(algorithm)
	{
	}

	void GeometrySelfCalibrationController::init()
	{
		AlgorithmReconstructionDecoratorController::init();
		addRunButtons(DefaultAlgorithmController::tr("Reset geometry"), [this] {
			if (m_calibration)
				m_calibration->resetGeometry();
		});
	}
}
