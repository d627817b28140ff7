/*
 * Drives the iteration loop: event, step, event, progress. A step that does not succeed ends the
 * loop at once and its status becomes the result of the solve.
 */
#include "solvers/IterativeSolver.h"

#include "data/ConeBeamUtils.h"
#include "host/lib/Progress.h"

#include <optional>

namespace Kestrion::CT
{
	IterativeSolver::IterativeSolver(OptimizationProblem& problem)
		: Solver(problem)
	{
	}

	IterativeSolver::~IterativeSolver() = default;

	const SharedImageSet* IterativeSolver::measuredProjections() const
	{
		return detail::measuredProjections(problem());
	}

	Status IterativeSolver::runIterations(const IterationStep& step, Progress* progress)
	{
		// Steps and handlers narrow b's selection to their subsets; the caller gets it back.
		std::optional<detail::ScopedSelection> restore;
		// The guard restores the selection on every return below. Without b there is nothing to
		// restore and it stays empty.
		if (const SharedImageSet* b = measuredProjections())
			restore.emplace(b, false);

		Progress::Task task(progress, "Solver...", p_maxIterations.value());
		for (int n = 0; n < p_maxIterations.value(); ++n)
		{
			if (task.wasCancelled())
				return Status::Cancelled;
			// The -1 marks an event that belongs to the whole iteration; ordered subsets put the
			// subset index there.
			sendEvent({EventHandler::PreIteration, n, -1}, progress, Selection());
			if (const Status status = step(n); status != Status::Success)
				return status;
			sendEvent({EventHandler::PostIteration, n, -1}, progress, Selection());
			task.incrementStep();
		}
		return Status::Success;
	}
}
