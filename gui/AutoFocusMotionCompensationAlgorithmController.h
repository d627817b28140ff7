#pragma once
// The panel of the auto-focus motion compensation: the decorated-reconstruction panels, "Compute"
// (runs the compensation on the GUI thread; the estimated motion is written into the projection
// set at once) and "Reset trajectory" (no motion: identity motion for every frame).
#include "gui/AlgorithmReconstructionDecoratorController.h"

namespace Kestrion::CT
{
	class AutoFocusMotionCompensationAlgorithm;

	class AutoFocusMotionCompensationAlgorithmController : public AlgorithmReconstructionDecoratorController
	{
		Q_OBJECT
	public:
		explicit AutoFocusMotionCompensationAlgorithmController(AutoFocusMotionCompensationAlgorithm* algorithm);
		void init() override;

	private:
		AutoFocusMotionCompensationAlgorithm* m_compensation;
	};
}
