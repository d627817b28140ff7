#pragma once
// How a solver class joins the solver factory: its creator makes the solver on the given problem,
// its predicate is the class's static isCompatible(const OptimizationProblem&). The plug-in's
// start-up registers the solvers in a fixed order; the reconstruction algorithm offers the names
// whose predicate accepts its problem.
#include "frame/CTFactories.h"
#include "solvers/Solver.h"

#include <string>

namespace Kestrion::CT
{
	template <class T>
	void registerSolver(const std::string& name)
	{
		Singleton<SolverFactory>::instance().registerType<T>(
		    name, [](OptimizationProblem& problem) { return std::make_unique<T>(problem); },
		    [](const OptimizationProblem& problem) { return T::isCompatible(problem); });
	}
}
