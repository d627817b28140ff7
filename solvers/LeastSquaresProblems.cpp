#include "solvers/LeastSquaresProblems.h"

#include "frame/CTFactories.h"
#include "solvers/IsotropicTV.h"
#include "solvers/L2Pow2.h"
#include "solvers/WeightedL2Pow2.h"

namespace Kestrion::CT
{
	namespace
	{
		std::list<OptimizationProblem::RegTermOwning> totalVariationTerm(const SharedImageSet& x)
		{
			std::list<OptimizationProblem::RegTermOwning> terms;
			terms.push_back({LeastSquaresIsotropicTV::defaultWeight, std::make_unique<IsotropicTV>(x)});
			return terms;
		}
	}

	LeastSquaresProblem::LeastSquaresProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> a, SharedImageSet& b)
		: OptimizationProblem(x, std::make_unique<L2Pow2>(std::move(a), &b), {})
	{
	}

	LeastSquaresProblem::~LeastSquaresProblem() = default;

	StatisticallyWeightedLeastSquaresProblem::StatisticallyWeightedLeastSquaresProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> a, SharedImageSet& b)
		: OptimizationProblem(x, std::make_unique<WeightedL2Pow2<ExpMinusSetExpr>>(std::move(a), &b, expMinus(b)), {})
	{
	}

	StatisticallyWeightedLeastSquaresProblem::~StatisticallyWeightedLeastSquaresProblem() = default;

	LeastSquaresIsotropicTV::LeastSquaresIsotropicTV(SharedImageSet& x, std::unique_ptr<LinearOperator> a, SharedImageSet& b)
		: OptimizationProblem(x, std::make_unique<L2Pow2>(std::move(a), &b), totalVariationTerm(x))
	{
	}

	LeastSquaresIsotropicTV::~LeastSquaresIsotropicTV() = default;

	DummyDevelopmentProblem::DummyDevelopmentProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> a, SharedImageSet& b)
		: OptimizationProblem(x, std::make_unique<L2Pow2>(std::move(a), &b), {})
	{
	}

	DummyDevelopmentProblem::~DummyDevelopmentProblem() = default;

	namespace
	{
		template <class P>
		void registerProblem()
		{
			Singleton<OptimizationProblemFactory>::instance().registerType<P>(
			    P::factoryName, [](SharedImageSet& x, std::unique_ptr<LinearOperator>&& a, SharedImageSet& b) { return std::make_unique<P>(x, std::move(a), b); });
		}
	}

	void registerOptimizationProblems()
	{
		registerProblem<LeastSquaresProblem>();
		registerProblem<StatisticallyWeightedLeastSquaresProblem>();
		registerProblem<LeastSquaresIsotropicTV>();
	}
}
