#pragma once
// Separable quadratic surrogates on ordered subsets, through the problem itself: the curvature
// D = H 1 (H the problem's Hessian) once per solve, then per subset S one gradient evaluation with
// the update fused into it,
//   x <- x - (s g_S + g_R) / D,   s = m / |S|,
// g_S the data gradient on the frames of S, g_R the weighted gradients of the enabled
// regularisation terms and m the frames taking part in the solve (those selected in b when it
// starts), over which D is taken. Only the data part covers a fraction of the frames, so only it
// is rescaled. Serves weighted least squares as well as the plain form.
#include "solvers/IterativeOSSolver.h"

namespace Kestrion::CT
{
	class SQS : public IterativeOSSolver
	{
	public:
		explicit SQS(OptimizationProblem& problem);
		~SQS() override;

		/// Every problem but the development problem.
		static bool isCompatible(const OptimizationProblem& problem);

		float defaultInitValue() const override { return 0.0f; }

	protected:
		/// The curvature's status when it fails (nothing changed); otherwise the loop's.
		Status solveImpl(Progress* progress) override;
	};
}
