#pragma once
// Solvers that repeat one step `maxIterations` times, with the pre- and post-iteration events
// around every step, a progress task and cancellation before every iteration. A solver's
// solveImpl prepares its state and returns what runIterations returns.
#include "solvers/Solver.h"

#include <functional>

namespace Kestrion::CT
{
	class IterativeSolver : public Solver
	{
	public:
		/// One iteration, given its index from 0.
		using IterationStep = std::function<Status(int)>;

		explicit IterativeSolver(OptimizationProblem& problem);
		~IterativeSolver() override = 0;

		/// Runs the step for n = 0 .. maxIterations - 1 (the count read before every iteration).
		/// Cancelled (3) when the progress is cancelled before an iteration; the first failing
		/// step's status, without that iteration's post-iteration event; Success otherwise. The
		/// frame selection of the measured projections is the same afterwards on every path.
		virtual Status runIterations(const IterationStep& step, Progress* progress);

		Parameter<int> p_maxIterations{"maxIterations", 5, this};

	protected:
		bool readsProjectionsAsFloats() const override { return true; }
		/// The measured projections b of the problem view's data term, or null.
		const SharedImageSet* measuredProjections() const;
	};
}
