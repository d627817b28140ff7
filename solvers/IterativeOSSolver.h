#pragma once
// Ordered subsets: every iteration runs a per-subset step once per subset of the measured
// projections, with the pre- and post-sub-iteration events around it, so that the volume is
// updated after each subset instead of after a pass over all frames. The subsets are made anew
// for every solve from `subsetSize` and the frames selected in b at its start.
//
// Adds the Nesterov step (enabled by `nesterov`) and the ASD-POCS step to the handler list.
#include "solvers/IterativeSolver.h"

#include <vector>

namespace Kestrion::CT
{
	class NesterovStep;

	class IterativeOSSolver : public IterativeSolver
	{
	public:
		/// One subset update, given the subset's projection frames.
		using SubsetStep = std::function<Status(const Selection&)>;

		explicit IterativeOSSolver(OptimizationProblem& problem);
		~IterativeOSSolver() override = 0;

		using IterativeSolver::runIterations;
		/// The iteration loop with one pass over the subsets per iteration. Invalid (4, logged)
		/// without measured projections or with a subset size of 0; Cancelled (3) when the
		/// progress is cancelled before an iteration or a subset; the first failing step's status,
		/// without that subset's post-sub-iteration event; Success otherwise.
		Status runIterations(const SubsetStep& step, Progress* progress);
		/// The same over subsets the solver made itself (createSubSetSelection at the start of its
		/// solve, for buffers sized to them): made once, their errors logged once. Invalid (4) for
		/// an empty list, which createSubSetSelection has already explained.
		Status runIterations(const std::vector<Selection>& subsets, const SubsetStep& step, Progress* progress);

		/// The subsets of b's selected frames (all frames when none is selected), in subset order.
		/// A negative size means one subset; data that is not cone-beam data gets one subset (with
		/// a warning) whatever the size. Empty for a size of 0 or a null b.
		std::vector<Selection> createSubSetSelection(const SharedImageSet* b) const;

		Parameter<int> p_subsetSize{"subsetSize", 10, this};
		Parameter<bool> p_nesterov{"nesterov", false, this};

	protected:
		/// For solvers whose iterate must stay non-negative: the Nesterov step clips its
		/// extrapolation at 0.
		void keepMomentumNonNegative();

	private:
		NesterovStep* m_nesterovStep = nullptr;
	};
}
