#pragma once
// The panel of an algorithm that embeds a reconstruction (metal artifact reduction, beam hardening
// compensation, and the bases of the self-calibration and auto-focus panels): the generic parameter
// panel of the algorithm itself, and beside it a second panel, the reconstruction panel of the
// embedded reconstruction, so that its problem, solver and volume are chosen as for a stand-alone
// reconstruction. The second panel sits in the main window's panel column, cannot be closed on its
// own (it goes with this one), and a solve started from it is not recorded in the history.
//
// Subclasses add buttons that run the algorithm directly on the GUI thread (addRunButtons); such a
// run checks its status and reports a failure in the log and the status bar.
#include "host/gui/DefaultAlgorithmController.h"

#include <functional>
#include <memory>

class QPushButton;

namespace Kestrion::CT
{
	class AlgorithmReconstructionDecoratorInterface;
	class ReconstructionAlgorithmController;

	class AlgorithmReconstructionDecoratorController : public DefaultAlgorithmController
	{
		Q_OBJECT
	public:
		explicit AlgorithmReconstructionDecoratorController(Algorithm* algorithm);
		~AlgorithmReconstructionDecoratorController() override;

		void init() override;

		/// The panel of the embedded reconstruction; null before init() or without one.
		ReconstructionAlgorithmController* reconstructionController() const { return m_reconstructionController.get(); }
		/// The algorithm seen through the decorator interface; null when it has none.
		AlgorithmReconstructionDecoratorInterface* decorator() const { return m_decorator; }

	protected:
		/// Adds "Compute" (the algorithm's compute on this thread, its status checked) and a second
		/// button of the given text running `reset`; the generic compute button gives way to them.
		void addRunButtons(const QString& resetText, std::function<void()> reset);
		/// Runs compute; false (logged, shown in the status bar) when the status is no success.
		bool computeDirectly();

	private:
		AlgorithmReconstructionDecoratorInterface* m_decorator;
		std::unique_ptr<ReconstructionAlgorithmController> m_reconstructionController;
		bool m_runButtons = false;
	};
}
