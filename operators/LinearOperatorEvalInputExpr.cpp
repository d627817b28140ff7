/*
 * Converts between the two ways of giving an operator its input. One adapter wraps a set as an
 * expression; the other evaluates an expression into a temporary float set, then calls the set
 * form once or once per channel block. In the block case results are gathered in a target set, and
 * the caller's update is evaluated after the last block.
 */
#include "operators/LinearOperatorEvalInputExpr.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "operators/OutputUpdate.h"

#include <numeric>

namespace Kestrion::CT
{
	// The set serves twice, as the wrapped vector and as its shape. The wrapper is a local, so the
	// expression is valid only during the call.
	Status LinearOperatorEvalInputExpr<false>::apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		const ImageMath::internal::PolyWrapper<ImageMath::ConstSetLeaf> wrapped(detail::readLeaf(input));
		return apply(wrapped, input, output, update);
	}

	Status LinearOperatorEvalInputExpr<false>::applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		const ImageMath::internal::PolyWrapper<ImageMath::ConstSetLeaf> wrapped(detail::readLeaf(input));
		return applyAdjoint(wrapped, input, output, update);
	}

	LinearOperatorEvalInputExpr<true>::LinearOperatorEvalInputExpr(const SharedImageSet* domain, const SharedImageSet* range, bool splitInputChannels)
		: LinearOperator(domain, range)
		, m_splitInputChannels(splitInputChannels)
	{
	}

	Status LinearOperatorEvalInputExpr<true>::apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                                const ImageMath::ExprBase* update) const
	{
		return applyEvaluated(false, input, inputSet, output, update);
	}

	Status LinearOperatorEvalInputExpr<true>::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                                       const ImageMath::ExprBase* update) const
	{
		return applyEvaluated(true, input, inputSet, output, update);
	}

	namespace
	{
		void logBlockFailure(bool adjointDirection)
		{
			Log::log(Log::Error, "CT.LinearOperator", adjointDirection ? "Failed to apply backwards operator" : "Failed to apply forwards operator");
		}

		// For example, first 4 and count 2 give {4, 5}. The count must not be negative, as it is
		// converted to an unsigned size.
		std::vector<std::uint64_t> channelRange(int first, int count)
		{
			std::vector<std::uint64_t> list(static_cast<size_t>(count));
			std::iota(list.begin(), list.end(), static_cast<std::uint64_t>(first));
			return list;
		}

		template <class Leaf>
		auto channelView(const Leaf& leaf, int first, int count)
		{
			return ImageMath::internal::ChannelSwizzleViewTpl<Leaf>(channelRange(first, count), leaf);
		}
	}

	// The expression's channel count n may differ from the input set's count c, so the temporary
	// set is made with n channels. A failed evaluation returns before the output is touched.
	Status LinearOperatorEvalInputExpr<true>::applyEvaluated(bool adjointDirection, const ImageMath::ExprBase& input, const SharedImageSet& inputSet,
	                                                         SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		const int n = input.imgDesc().channels;
		auto evaluated = detail::cloneContainer(inputSet, PixelType::Float, n);
		if (!input.eval(*evaluated))
			return Status::Failed;
		const int c = detail::channelCount(inputSet);
		const int m = detail::channelCount(output);
		// Splitting needs the option, an n different from c, and an output whose channel count
		// differs from c; otherwise the evaluated set goes through in one application.
		if (!m_splitInputChannels || n == c || m == c)
			return adjointDirection ? applyAdjoint(*evaluated, output, update) : apply(*evaluated, output, update);
		return applyChannelBlocks(adjointDirection, *evaluated, inputSet, output, update);
	}

	Status LinearOperatorEvalInputExpr<true>::applyChannelBlocks(bool adjointDirection, const SharedImageSet& evaluated, const SharedImageSet& inputSet,
	                                                             SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		const int n = detail::channelCount(evaluated);
		const int c = detail::channelCount(inputSet);
		// Each block writes the channels of the direction's own output space; blocks that do not
		// tile the input, or an output without room for every block, would read or write channels
		// that do not exist.
		const int blocks = c > 0 ? n / c : 0;
		// An operator without a set of the output's space (one that makes its range on demand)
		// gives each block an equal share of the output's channels.
		const SharedImageSet* space = adjointDirection ? domain() : range();
		// With n = 6, c = 2 and a one-channel output space there are 3 blocks, and block 2 reads
		// channels 4 and 5 and writes channel 2. With n = 5 the remainder 1 is refused. Without a
		// space, 7 output channels shared by 3 blocks give d = 2, and the last channel is not
		// written by a block.
		const int d = space ? detail::channelCount(*space) : (blocks > 0 ? detail::channelCount(output) / blocks : 0);
		if (c < 1 || d < 1 || n % c != 0 || blocks * d > detail::channelCount(output))
		{
			logBlockFailure(adjointDirection);
			return Status::Failed;
		}

		// The blocks run without the update, so the target collects plain results. Where the
		// helper supplies a temporary, the output keeps its old values until the update is
		// evaluated.
		detail::UpdateExprAndTmpOut pair;
		if (update)
			pair = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, output, detail::channelCount(output, 0), true);
		SharedImageSet& target = pair.second ? *pair.second : output;
		auto blockIn = detail::cloneContainer(inputSet, PixelType::Float, c);
		auto blockOut = detail::cloneContainer(output, PixelType::Float, d);
		// Assigning to this leaf writes pixels into blockIn; it does not rebind the leaf. One pair
		// of block sets therefore serves all blocks.
		ImageMath::SetLeaf blockInLeaf(*blockIn);
		for (int i = 0; i < blocks; ++i)
		{
			blockInLeaf = channelView(ImageMath::ConstSetLeaf(evaluated), c * i, c);
			const Status status = adjointDirection ? applyAdjoint(*blockIn, *blockOut) : apply(*blockIn, *blockOut);
			channelView(ImageMath::SetLeaf(target), d * i, d) = ImageMath::SetLeaf(*blockOut);
			// The first failing block ends the loop, and the update is then not evaluated.
			if (status != Status::Success)
			{
				logBlockFailure(adjointDirection);
				return status;
			}
		}
		if (update && !detail::evalUpdate(*update, output, target))
			return Status::Failed;
		return Status::Success;
	}
}
