/*
 * Extends the decorated reconstruction panel with run buttons: init() lets the base build its
 * panels first, then adds them, and the reset callback does nothing when the panel was built on a
 * null algorithm.
 */
#include "gui/AutoFocusMotionCompensationAlgorithmController.h"

#include "optimisation/AutoFocusMotionCompensationAlgorithm.h"

namespace Kestrion::CT
{
	AutoFocusMotionCompensationAlgorithmController::AutoFocusMotionCompensationAlgorithmController(AutoFocusMotionCompensationAlgorithm* algorithm)
		: AlgorithmReconstructionDecoratorController(algorithm)
		, m_compensation(algorithm)
	{
	}

	void AutoFocusMotionCompensationAlgorithmController::init()
	{
		AlgorithmReconstructionDecoratorController::init();
		addRunButtons(DefaultAlgorithmController::tr("Reset trajectory"), [this] {
			if (m_compensation)
				m_compensation->resetTrajectory();
		});
	}
}
