#include "solvers/MLEM.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "operators/OutputUpdate.h"
#include "solvers/CG.h"
#include "solvers/Functional.h"
#include "solvers/SART.h"

#include <algorithm>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* category = "CT.Solver.MLEM";
	}

	MLEM::MLEM(OptimizationProblem& problem)
		: IterativeOSSolver(problem)
	{
		// A momentum step below 0 would turn the multiplicative update's ratios into nonsense.
		keepMomentumNonNegative();
	}

	MLEM::~MLEM() = default;

	bool MLEM::isCompatible(const OptimizationProblem& problem) { return detail::acceptsDataTermOnlyOrIsotropicTV(problem); }

	Status MLEM::solveImpl(Progress* progress)
	{
		const auto term = detail::linearDataTerm(problem(), isCompatible(problem()), category, "MLEM");
		if (!term)
			return Status::Failed;
		const LinearOperator& A = term->A;
		SharedImageSet& b = term->b;
		SharedImageSet& x = problem().currentSolution();

		// Made before the sensitivity, so that a solve that cannot run costs no backprojection.
		const std::vector<Selection> subsets = createSubSetSelection(&b);
		if (subsets.empty())
			return Status::Invalid;
		auto S = detail::cloneContainer(x);
		// A failed sensitivity would turn every update into a division by stale values.
		if (const Status s = A.applyAdjoint(ImageMath::Scalar<float>(1.0f), b, *S); s != Status::Success)
		{
			Log::log(Log::Error, category, "Failed to compute the sensitivity");
			return s;
		}
		const double m = detail::framesInSolve(b);

		auto R = detail::subsetBuffer(b, subsets, detail::channelCount(b, 0));

		double f = 1.0;
		const auto forwardUpdate = ImageMath::makePoly(detail::readLeaf(b).divideIfNotZero(ImageMath::Variable(1)));
		const auto xLeaf = detail::readLeaf(x);
		const auto sLeaf = detail::readLeaf(*S);
		const auto backwardUpdate =
		    ImageMath::makePoly(ImageMath::select(sLeaf == 0.0, xLeaf, ((ImageMath::Scalar<double&>(f) * xLeaf) * ImageMath::Variable(1)) / sLeaf));

		return runIterations(
		    subsets,
		    [&](const Selection& subset) {
			    const auto restoreR = detail::scopedSelection(R.container.get(), subset, false, true);
			    b.setSelection(subset);
			    detail::updateSparseSharedImageSet(R);
			    if (const Status s = A.apply(xLeaf, x, *R.container, forwardUpdate.get()); s != Status::Success)
			    {
				    Log::log(Log::Error, category, "Failed to apply forwards operator");
				    return s;
			    }
			    f = m / std::max(1, subset.size());
			    const Status s = A.applyAdjoint(detail::readLeaf(*R.container), *R.container, x, backwardUpdate.get());
			    if (s != Status::Success)
				    Log::log(Log::Error, category, "Failed to apply backwards operator");
			    return s;
		    },
		    progress);
	}
}
