#pragma once
// Conjugate gradients on the normal equations A^T A x = A^T b of an unregularised least-squares
// problem 1/2 |A x - b|^2, with A and b taken from the data term's residual. The volume is updated
// in place, one iteration per loop step; there is no tolerance: the loop runs `maxIterations`
// steps unless the recurrence has converged exactly (a zero residual or curvature), in which case
// further steps leave the volume as it is instead of dividing by zero.
#include "solvers/IterativeSolver.h"

#include <optional>

namespace Kestrion::CT
{
	class CG : public IterativeSolver
	{
	public:
		explicit CG(OptimizationProblem& problem);
		~CG() override;

		/// A linear gradient and no enabled regularisation term.
		static bool isCompatible(const OptimizationProblem& problem);

		float defaultInitValue() const override { return 0.0f; }

	protected:
		/// Failed (2, logged) for an unsuitable problem; the first failing operator application's
		/// status; otherwise the loop's.
		Status solveImpl(Progress* progress) override;
	};

	namespace detail
	{
		/// The operator A and measured projections b of a solver's data term.
		struct LinearDataTerm
		{
			const LinearOperator& A;
			SharedImageSet& b;
		};
		/// A and b when `compatible` holds and both exist; otherwise nothing, with "Problem not
		/// suitable for <solver>." logged as an error in `category`.
		std::optional<LinearDataTerm> linearDataTerm(const OptimizationProblem& problem, bool compatible, const char* category, const char* solver);
	}
}
