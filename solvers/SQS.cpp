#include "solvers/SQS.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "operators/OutputUpdate.h"
#include "solvers/Functional.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/SART.h"

#include <algorithm>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* category = "CT.Solver.SQS";
	}

	SQS::SQS(OptimizationProblem& problem)
		: IterativeOSSolver(problem)
	{
	}

	SQS::~SQS() = default;

	bool SQS::isCompatible(const OptimizationProblem& problem) { return !dynamic_cast<const DummyDevelopmentProblem*>(&problem); }

	Status SQS::solveImpl(Progress* progress)
	{
		const SharedImageSet* b = detail::measuredProjections(problem());
		Functional* data = problem().dataTerm();
		if (!b || !data)
		{
			Log::log(Log::Error, category, "SQS needs a data term with measured projections.");
			return Status::Invalid;
		}
		SharedImageSet& x = problem().currentSolution();

		auto D = detail::cloneContainer(x);
		{
			const std::unique_ptr<LinearOperator> H = problem().hessian();
			const Status s = H ? H->apply(ImageMath::Scalar<float>(1.0f), x, *D) : Status::Failed;
			if (s != Status::Success)
				return s;
		}
		const double m = detail::framesInSolve(*b);

		// The regularisation gradients cover the whole volume at every subset: they enter the
		// update unscaled, beside the rescaled subset data gradient.
		std::vector<const OptimizationProblem::RegTerm*> terms;
		for (const auto& term : problem().regTerms())
			if (term.enabled && term.functional)
				terms.push_back(&term);
		std::unique_ptr<SharedImageSet> reg, termGradient;
		if (!terms.empty())
		{
			reg = detail::cloneContainer(x, PixelType::Float);
			termGradient = detail::cloneContainer(x, PixelType::Float);
		}

		double s = 1.0;
		const ImageMath::Scalar<double&> scale(s);
		const auto dataOnly = ImageMath::makePoly(detail::readLeaf(x) - scale * ImageMath::Variable(1).divideIfNotZero(detail::readLeaf(*D)));
		std::unique_ptr<ImageMath::ExprBase> withReg;
		if (reg)
			withReg = ImageMath::makePoly(detail::readLeaf(x) - (scale * ImageMath::Variable(1) + detail::readLeaf(*reg)).divideIfNotZero(detail::readLeaf(*D)));

		return runIterations(
		    [&](const Selection& subset) {
			    const_cast<SharedImageSet*>(b)->setSelection(subset);
			    s = m / std::max(1, subset.size());
			    if (!reg)
				    return problem().gradient(x, &subset, dataOnly.get());
			    ImageMath::SetLeaf sum(*reg);
			    if (!sum.assign(ImageMath::Scalar<float>(0.0f)))
				    return Status::Failed;
			    for (const auto* term : terms)
			    {
				    if (const Status st = term->functional->gradient(x, *termGradient); st != Status::Success)
					    return st;
				    if (!sum.assign(detail::readLeaf(*reg) + ImageMath::Scalar<float>(*term->weight) * detail::readLeaf(*termGradient)))
					    return Status::Failed;
			    }
			    return data->gradient(x, x, &subset, withReg.get());
		    },
		    progress);
	}
}
