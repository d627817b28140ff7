#pragma once
// The plug-in's four name factories. Their argument orders: linear operators take the volume
// (domain) and the projections (range); problems take the solution volume, the operator they
// take over and the measured projections; solvers take the problem; geometry generators take an
// optional projection set; generators converted from a legacy geometry take that geometry and the
// projection set whose frames already hold its per-frame records.
#include "frame/Factory.h"

#include <functional>
#include <memory>
#include <optional>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class LinearOperator;
	class OptimizationProblem;
	class Solver;
	class GeometryGenerator;
	class ConeBeamGeometry;

	using LinearOperatorFactory = Factory<LinearOperator, const SharedImageSet&, const SharedImageSet&>;
	using OptimizationProblemFactory = Factory<OptimizationProblem, SharedImageSet&, std::unique_ptr<LinearOperator>, SharedImageSet&>;
	using SolverFactory = Factory<Solver, OptimizationProblem&>;
	using GeometryGeneratorFactory = Factory<GeometryGenerator, std::optional<std::reference_wrapper<const SharedImageSet>>>;
	using LegacyGeometryGeneratorFactory = Factory<GeometryGenerator, const ConeBeamGeometry&, const SharedImageSet&>;
}
