/*
 * Splits the measured projections into subsets and runs a solver's step once for each of them
 * within every iteration. createSubSetSelection turns the subset size and b's selection into frame
 * lists, and runIterations wraps the loop over them in a single step for the base class loop.
 * Cancellation or a failing step inside a subset thus ends the whole solve through the base class,
 * without the post-iteration event.
 */
#include "solvers/IterativeOSSolver.h"

#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "solvers/NesterovStep.h"
#include "solvers/ProjectionSets.h"
#include "solvers/StandardEventHandlers.h"

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* category = "CT.Solver.IterativeOSSSolver";
	}

	IterativeOSSolver::IterativeOSSolver(OptimizationProblem& problem)
		: IterativeSolver(problem)
	{
		const SharedImageSet* b = measuredProjections();
		// Without measured projections the frame count of the solution serves as the upper limit.
		p_subsetSize.setRange(1, b ? b->size() : this->problem().currentSolution().size());
		p_subsetSize.addDeprecatedName("subSetSize");
		p_subsetSize.setLabel("Subset size");
		auto nesterov = makeNesterovStep();
		// The pointer is taken before ownership moves to the handler list. It is null if the
		// factory returns another type, which keepMomentumNonNegative checks for.
		m_nesterovStep = dynamic_cast<NesterovStep*>(nesterov.get());
		linkEnabled(p_nesterov, addEventHandler(std::move(nesterov)));
		// On the view: the step switches the total-variation term off there, not in the caller's problem.
		addEventHandler(makeAsdPocs(this->problem()));
	}

	IterativeOSSolver::~IterativeOSSolver() = default;

	void IterativeOSSolver::keepMomentumNonNegative()
	{
		if (m_nesterovStep)
			m_nesterovStep->setKeepsNonNegative(true);
	}

	std::vector<Selection> IterativeOSSolver::createSubSetSelection(const SharedImageSet* b) const
	{
		if (!b)
		{
			Log::log(Log::Error, category, "Ordered subsets need the measured projections of the data term.");
			return {};
		}
		const int n = b->size();
		if (n == 0)
		{
			Log::log(Log::Error, category, "Ordered subsets need at least one projection frame.");
			return {};
		}
		int s = p_subsetSize.value();
		// A size of 0 can only come from a configuration; it would divide the frames by zero.
		if (s == 0)
		{
			Log::log(Log::Error, category, "Invalid subset size 0: a subset holds at least one frame.");
			return {};
		}
		// A negative size means one subset of everything. The comparisons below use n, the count
		// of all frames, not just the selected ones.
		if (s < 0)
			s = n;
		if (s != n && !Utils::isConeBeamData(*b))
		{
			Log::log(Log::Warning, category, "Warning: subsets only supported for ConeBeamData");
			s = n;
		}

		// Subsets are formed over the frames actually selected, so that deselected frames stay out
		// of the reconstruction whatever the gaps in the selection.
		const std::vector<int> frames = b->selection().indices(n, Selection::NoneSelectsAll);
		// One subset needs no ordering, so the geometry is not consulted.
		if (s == n)
			return {Selection(frames)};

		// The geometry is passed on only when the metadata uses the legacy form; otherwise the
		// sets are computed with a null geometry.
		const ConeBeamGeometry* geometry = nullptr;
		if (const ConeBeamMetadata* metadata = Utils::getConeBeamMetadata(*b); metadata && metadata->usingLegacyGeometry())
			geometry = &metadata->geometry();
		ProjectionSets sets(geometry);
		// The sets are computed over positions in the list of selected frames, not over frame
		// numbers. With frames 0, 2, 4, 6 selected, a subset of positions 1 and 3 becomes frames 2
		// and 6.
		sets.compute(static_cast<int>(frames.size()), s);
		std::vector<Selection> result;
		for (const std::vector<int>& subset : sets.subsets())
		{
			std::vector<int> selected;
			for (int k : subset)
				selected.push_back(frames[static_cast<size_t>(k)]);
			result.emplace_back(std::move(selected));
		}
		return result;
	}

	Status IterativeOSSolver::runIterations(const SubsetStep& step, Progress* progress)
	{
		// The temporary list lives until the call returns, which is long enough for the loop that
		// refers to it.
		return runIterations(createSubSetSelection(measuredProjections()), step, progress);
	}

	Status IterativeOSSolver::runIterations(const std::vector<Selection>& subsets, const SubsetStep& step, Progress* progress)
	{
		// Without this check, an empty list would run every iteration without a step and report
		// Success.
		if (subsets.empty())
			return Status::Invalid;
		// The lambda captures by reference, which holds because the base loop runs it before
		// returning.
		return IterativeSolver::runIterations(
		    [&](int n) {
			    Progress::Task task(progress, "Processing subset...", static_cast<int>(subsets.size()));
			    for (size_t i = 0; i < subsets.size(); ++i)
			    {
				    if (task.wasCancelled())
					    return Status::Cancelled;
				    const int index = static_cast<int>(i);
				    // Handlers receive the subset itself along with its index, so they can work on
				    // the same frames as the step.
				    sendEvent({EventHandler::PreSubIteration, n, index}, progress, subsets[i]);
				    if (const Status status = step(subsets[i]); status != Status::Success)
					    return status;
				    sendEvent({EventHandler::PostSubIteration, n, index}, progress, subsets[i]);
				    task.incrementStep();
			    }
			    return Status::Success;
		    },
		    progress);
	}
}
