#include "solvers/SART.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"
#include "operators/OutputUpdate.h"
#include "solvers/CG.h"
#include "solvers/Functional.h"

#include <algorithm>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* category = "CT.Solver.SART";
	}

	namespace detail
	{
		bool acceptsDataTermOnlyOrIsotropicTV(const OptimizationProblem& problem)
		{
			return CG::isCompatible(problem) || isIsotropicTV(problem);
		}

		int framesInSolve(const SharedImageSet& b) { return numSelected(&b, Selection::NoneSelectsAll); }

		int largestSubset(const std::vector<Selection>& subsets)
		{
			int most = 0;
			for (const Selection& s : subsets)
				most = std::max(most, s.size());
			return most;
		}

		SparseSharedImageSet subsetBuffer(const SharedImageSet& b, const std::vector<Selection>& subsets, int channels)
		{
			// Data without subsets has one subset of all frames: the pool must back it whole.
			SparseSharedImageSet buffer = createSparseSharedImageSetContainer(b, std::max(1, largestSubset(subsets)), PixelType::Float, channels);
			SharedImageSet& container = *buffer.container;
			container.components().clear();
			container.components().addClonesOf(b.components());
			for (int i = 0; i < container.size(); ++i)
			{
				container.mutableComponents(i).clear();
				container.mutableComponents(i).addClonesOf(b.elementwiseComponents(i));
			}
			return buffer;
		}
	}

	SART::SART(OptimizationProblem& problem)
		: IterativeOSSolver(problem)
	{
	}

	SART::~SART() = default;

	bool SART::isCompatible(const OptimizationProblem& problem) { return detail::acceptsDataTermOnlyOrIsotropicTV(problem); }

	Status SART::solveImpl(Progress* progress)
	{
		const auto term = detail::linearDataTerm(problem(), isCompatible(problem()), category, "SART");
		if (!term)
			return Status::Failed;
		const LinearOperator& A = term->A;
		SharedImageSet& b = term->b;
		SharedImageSet& x = problem().currentSolution();

		// Every volume image takes part in the passes; the caller gets the volume's selection back
		// on every path, failures included.
		detail::ScopedSelection restoreX(&x, false);
		const Selection xSelection = x.selection();
		x.setSelection(Selection());

		auto C = detail::cloneContainer(x);
		if (const Status s = A.applyAdjoint(ImageMath::Scalar<float>(1.0f), b, *C); s != Status::Success)
		{
			Log::log(Log::Error, category, "Failed to compute column sums");
			return s;
		}
		const int m = detail::framesInSolve(b);
		const std::vector<Selection> subsets = createSubSetSelection(&b);

		// The row sums A 1 do not change during a solve: the first pass over the subsets
		// forward-projects them beside x as a second channel and keeps them for the frames in the
		// solve, so that later passes project x alone and read its frames in place.
		auto rowSums = detail::createSparseSharedImageSetContainer(b, std::max(1, m), PixelType::Float, 1);
		rowSums.container->setSelection(b.selection());
		detail::updateSparseSharedImageSet(rowSums);
		std::vector<bool> haveRowSums(static_cast<size_t>(b.size()), false);
		auto withRowSums = detail::subsetBuffer(b, subsets, 2);
		auto normalised = detail::subsetBuffer(b, subsets, 1);

		double lambda = 1.0;
		// (A x - b, A 1): b is taken from the first channel only. The placeholder stays outside the
		// channel combination, whose placeholders the engine does not substitute.
		const auto firstForwardUpdate =
		    ImageMath::makePoly(ImageMath::Variable(2) - ImageMath::combineChannels(detail::readLeaf(b), ImageMath::Scalar<float>(0.0f)));
		const auto forwardUpdate =
		    ImageMath::makePoly((ImageMath::Variable(1) - detail::readLeaf(b)).divideIfNotZero(detail::readLeaf(*rowSums.container)));
		const auto firstBackwardInput = detail::readLeaf(*withRowSums.container).x().divideIfNotZero(detail::readLeaf(*withRowSums.container).y());
		const auto backwardUpdate =
		    ImageMath::makePoly(detail::readLeaf(x) - ImageMath::Scalar<double&>(lambda) * ImageMath::Variable(1).divideIfNotZero(detail::readLeaf(*C)));

		// (A_S x - b_S) / A_S 1 into the subset's frames of `normalised`, or A_S x - b_S and A_S 1
		// into `withRowSums` while the subset's row sums are not known yet.
		const auto forward = [&](const Selection& subset, const std::vector<int>& frames, bool known) -> Status {
			if (known)
				return A.apply(detail::readLeaf(x), x, *normalised.container, forwardUpdate.get());
			const auto forwardInput = ImageMath::combineChannels(detail::readLeaf(x), ImageMath::Scalar<float>(1.0f));
			if (const Status s = A.apply(forwardInput, x, *withRowSums.container, firstForwardUpdate.get()); s != Status::Success)
				return s;
			const auto restoreSums = detail::scopedSelection(rowSums.container.get(), subset, false, true);
			if (!ImageMath::SetLeaf(*rowSums.container).assign(detail::readLeaf(*withRowSums.container).y()))
				return Status::Failed;
			for (int i : frames)
				haveRowSums[static_cast<size_t>(i)] = true;
			return Status::Success;
		};

		return runIterations(
		    [&](const Selection& subset) {
			    const std::vector<int> frames = subset.indices(b.size(), Selection::NoneSelectsAll);
			    const bool known = std::all_of(frames.begin(), frames.end(), [&](int i) { return haveRowSums[static_cast<size_t>(i)]; });
			    detail::SparseSharedImageSet& R = known ? normalised : withRowSums;
			    const auto restoreR = detail::scopedSelection(R.container.get(), subset, false, true);
			    b.setSelection(subset);
			    detail::updateSparseSharedImageSet(R);
			    x.setSelection(Selection());
			    if (const Status s = forward(subset, frames, known); s != Status::Success)
			    {
				    Log::log(Log::Error, category, "Failed to apply forwards operator");
				    return s;
			    }
			    x.setSelection(xSelection);
			    lambda = static_cast<double>(m) / std::max(1, subset.size());
			    // The normalised residual has b's one channel: b (narrowed to the subset) gives its
			    // shape, as the two-channel buffer would not to operators that split channels.
			    const Status s = known ? A.applyAdjoint(detail::readLeaf(*R.container), *R.container, x, backwardUpdate.get())
			                           : A.applyAdjoint(firstBackwardInput, b, x, backwardUpdate.get());
			    if (s != Status::Success)
				    Log::log(Log::Error, category, "Failed to apply backwards operator");
			    return s;
		    },
		    progress);
	}
}
