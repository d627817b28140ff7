#pragma once
// The panel of the geometry self-calibration: the decorated-reconstruction panels, "Compute" (runs
// the calibration on the GUI thread; the refined geometry is written into the projection set at
// once) and "Reset geometry" (back to the geometry the set had when the algorithm was made).
#include "gui/AlgorithmReconstructionDecoratorController.h"

namespace Kestrion::CT
{
	class GeometrySelfCalibration;

	class GeometrySelfCalibrationController : public AlgorithmReconstructionDecoratorController
	{
		Q_OBJECT
	public:
		explicit GeometrySelfCalibrationController(GeometrySelfCalibration* algorithm);
		void init() override;

	private:
		GeometrySelfCalibration* m_calibration;
	};
}
