#pragma once
// The problems made by name from (volume x, projector A, measured projections b). Each owns A
// through its data term's residual; x and b belong to the caller and must outlive the problem.
//
//   LeastSquaresProblem                        1/2 |A x - b|^2
//   StatisticallyWeightedLeastSquaresProblem   1/2 sum exp(-b) (A x - b)^2
//   LeastSquaresIsotropicTV                    1/2 |A x - b|^2 + 0.01 TV(x)
//   DummyDevelopmentProblem                    as LeastSquaresProblem; only the development
//                                              back-projection solver accepts it, and nothing
//                                              registers it by name
#include "solvers/OptimizationProblem.h"

namespace Kestrion::CT
{
	class LeastSquaresProblem : public OptimizationProblem
	{
	public:
		static constexpr const char* factoryName = "LeastSquaresProblem";
		LeastSquaresProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> a, SharedImageSet& b);
		~LeastSquaresProblem() override;
	};

	class StatisticallyWeightedLeastSquaresProblem : public OptimizationProblem
	{
	public:
		static constexpr const char* factoryName = "StatisticallyWeightedLeastSquaresProblem";
		StatisticallyWeightedLeastSquaresProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> a, SharedImageSet& b);
		~StatisticallyWeightedLeastSquaresProblem() override;
	};

	class LeastSquaresIsotropicTV : public OptimizationProblem
	{
	public:
		static constexpr const char* factoryName = "LeastSquaresIsotropicTV";
		/// The weight of the total-variation term when nothing configures it.
		static constexpr float defaultWeight = 0.01f;
		LeastSquaresIsotropicTV(SharedImageSet& x, std::unique_ptr<LinearOperator> a, SharedImageSet& b);
		~LeastSquaresIsotropicTV() override;
	};

	class DummyDevelopmentProblem : public OptimizationProblem
	{
	public:
		DummyDevelopmentProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> a, SharedImageSet& b);
		~DummyDevelopmentProblem() override;
	};

	/// Adds the three named problems to the problem factory, in this order: "LeastSquaresProblem",
	/// "StatisticallyWeightedLeastSquaresProblem", "LeastSquaresIsotropicTV".
	void registerOptimizationProblems();
}
