#pragma once
// Turns an ordered-subset reconstruction of a problem with one isotropic total-variation term
// into an ASD-POCS scheme: the term is switched off in the solver's problem view, so the data
// steps minimise the data term alone, and after every iteration the handler takes
// `numAdsPocsIterations` steepest-descent steps on the total variation, each of length
// w * |x_1| in the L2 norm (w the term's weight, x_1 the volume after the first iteration of the
// solve). On any other problem the handler stays disabled and leaves the terms alone.
//
// A volume whose total-variation gradient vanishes (a constant volume) has no descent direction:
// the remaining steps are skipped and the volume stays as it is. A failing gradient ends the
// steps of that iteration with an error in the log.
#include "frame/sdk/Parameter.h"
#include "solvers/EventHandler.h"
#include "solvers/OptimizationProblem.h"

#include <memory>

namespace Kestrion::CT
{
	class AsdPocs : public EventHandler
	{
	public:
		/// The problem (the solver's view) must outlive the handler.
		explicit AsdPocs(OptimizationProblem& problem);
		~AsdPocs() override;

		Parameter<int> p_numAdsPocsIterations{"numAdsPocsIterations", 20, this};

		/// The reference norm of the current solve (0 before its first iteration).
		float referenceNorm() const { return m_referenceNorm; }

	protected:
		void startImpl(SharedImageSet& solution, Event event, Progress* progress) override;
		void postIterationImpl(SharedImageSet& solution, Event event, Progress* progress) override;

	private:
		OptimizationProblem::RegTerm* m_tvTerm = nullptr;
		float m_referenceNorm = 0.0f;
		std::unique_ptr<SharedImageSet> m_gradientWork;
		bool m_measureReferenceNorm = true;
	};
}
