#pragma once
// Maximum-likelihood expectation maximisation on ordered subsets: per subset S of the projection
// frames
//   x <- x * f * A_S^T (b_S / A_S x) / (A^T 1),   f = m / |S|,
// with m the frames taking part in the solve (those selected in b when it starts), over which the
// sensitivity A^T 1 is taken; f makes it the sensitivity of one subset. Voxels of zero
// sensitivity keep their value, and a voxel that is 0 stays 0. Both divisions and the
// multiplication are fused into the two projector passes.
#include "solvers/IterativeOSSolver.h"

namespace Kestrion::CT
{
	class MLEM : public IterativeOSSolver
	{
	public:
		explicit MLEM(OptimizationProblem& problem);
		~MLEM() override;

		/// As for SART.
		static bool isCompatible(const OptimizationProblem& problem);

		float defaultInitValue() const override { return 1.0f; }

	protected:
		/// Failed (2, logged) for an unsuitable problem; the first failing projector pass's status;
		/// otherwise the loop's.
		Status solveImpl(Progress* progress) override;
	};
}
