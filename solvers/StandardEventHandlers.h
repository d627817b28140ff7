#pragma once
// The handlers that solvers install, one factory each, each defined in its own file beside its
// handler class. Every solver's list begins with the initialisation, field-of-view crop, logging,
// positivity and projection-memory handlers, in this order; ordered-subset solvers append the
// Nesterov step and the ASD-POCS step.
//
// The factories run inside the solver's constructor: a handler keeps the solver (or problem) it is
// given and calls nothing virtual on the solver before the first event.
#include "solvers/EventHandler.h"

#include <memory>

namespace Kestrion::CT
{
	class OptimizationProblem;
	class Solver;

	/// Fills the solution with the solver's default initial value at the start of a solve.
	std::unique_ptr<EventHandler> makeInitializer(Solver& solver);
	/// Crops the solution to the reconstructable field of view at the end of a solve.
	std::unique_ptr<EventHandler> makeCropFanEventHandler(Solver& solver);
	/// Records the objective of the given problem (the caller's, not the solver's view).
	std::unique_ptr<EventHandler> makeLoggingHandler(OptimizationProblem& problem);
	/// Clears negative voxels at the end of a solve.
	std::unique_ptr<EventHandler> makePositivityHandler();
	/// Keeps the measured projections on the GPU, or streams the frames of each subset there.
	std::unique_ptr<EventHandler> makeMemoryManager(Solver& solver);
	/// Nesterov momentum between the subsets of one iteration.
	std::unique_ptr<EventHandler> makeNesterovStep();
	/// Total-variation steps after every iteration; made on the solver's problem view, and active
	/// (with the view's total-variation term switched off) only for an isotropic-TV problem.
	std::unique_ptr<EventHandler> makeAsdPocs(OptimizationProblem& problemView);
}
