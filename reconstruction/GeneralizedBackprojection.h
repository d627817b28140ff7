#pragma once
// A development solver for the backprojection path: window by window it replaces the measured
// projections by a test signal (the projections themselves, their discrete Laplacian, ones, or
// the forward projection of a ball of radius 2 voxels at the volume centre), backprojects it
// through the projector's adjoint into the volume and, with "normalize", divides the result by
// the backprojection of ones over the number of selected frames. Only the development problem is
// compatible, so nothing the system builds reaches it by choice.
//
// A "subsetSize" below 1 does nothing and returns NothingDone (1), leaving the volume as it was.
#include "frame/sdk/Parameter.h"
#include "host/core/SignalConnection.h"
#include "solvers/Solver.h"

namespace Kestrion::CT
{
	class LinearResidual;

	class GeneralizedBackprojection : public Solver, public SignalReceiver
	{
	public:
		static constexpr const char* factoryName = "GeneralizedBackprojection";

		enum Filter : int
		{
			Identity = 0,
			Laplace = 1,
			Ones = 2,
			ForwardProjectCenterBall = 3
		};

		explicit GeneralizedBackprojection(OptimizationProblem& problem);
		~GeneralizedBackprojection() override;

		/// Exactly the development problem (or a class derived from it).
		static bool isCompatible(const OptimizationProblem& problem);

		float defaultInitValue() const override { return 0.0f; }

		Parameter<int> p_subsetSize{"subsetSize", 100, this};
		Parameter<bool> p_normalize{"normalize", true, this};
		Parameter<Filter> p_filter{"filter", Identity, this};

	protected:
		Status solveImpl(Progress* progress) override;

	private:
		LinearResidual* m_residual = nullptr;
	};
}
