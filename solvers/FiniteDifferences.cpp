/*
 * Computes per-axis forward differences of images and the exact transpose of that operation. apply
 * and applyAdjoint each fill a FrameKernel with callbacks that choose the action for a frame,
 * check its channels and evaluate the stencil; runFrameKernel then loops over the frames and
 * handles the caller's update. The callbacks capture the sets by reference, which holds because
 * the kernel is used up before the method returns. Both directions share the zero border and the
 * frame selection rule, so changing either for one direction alone breaks the transpose.
 */
#include "solvers/FiniteDifferences.h"

#include "data/ConeBeamUtils.h"
#include "operators/OutputUpdate.h"
#include "solvers/FrameKernel.h"

namespace Kestrion::CT
{
	namespace
	{
		constexpr std::string_view category = "CT.FiniteDifferences";

		int dimensionOf(const SharedImageSet& set, int i) { return set.get(i)->descriptor().dimension(); }

		// A set with no selection counts as selecting every frame.
		bool selectedIn(const SharedImageSet& set, int i) { return set.selection().isSelected(i, Selection::NoneSelectsAll); }

		/// Neither set selects frame i: it is not part of the operation in either direction.
		detail::FrameAction actionFor(const SharedImageSet& input, const SharedImageSet& output, int i)
		{
			const bool in = selectedIn(input, i);
			const bool out = selectedIn(output, i);
			if (in && out)
				return detail::FrameAction::Compute;
			// With input frames 0 and 1 and output frames 1 and 2 selected out of four, frame 1 is
			// computed, 0 and 2 are zeroed and 3 is skipped.
			return in || out ? detail::FrameAction::Zero : detail::FrameAction::Skip;
		}

		/// Reads beyond the frame give 0, which makes the last difference along an axis -v and the
		/// adjoint the exact transpose.
		ImageMath::Array<const SharedImage> zeroBordered(const SharedImage& frame) { return detail::stencilLeaf(frame, ImageMath::ClampToBorder); }

		/// Channel c: v(p + e_c) - v(p).
		bool forwardDifferences(const SharedImage& input, SharedImage& result)
		{
			const auto v = zeroBordered(input);
			const auto centre = detail::shifted(v, 0, 0);
			switch (input.descriptor().dimension())
			{
				case 1: return detail::assignStencil(result, detail::shifted(v, 0, 1) - centre);
				case 2: return detail::assignStencil(result, ImageMath::combineChannels(detail::shifted(v, 0, 1), detail::shifted(v, 1, 1)) - centre.streamChannels(2));
				case 3:
					return detail::assignStencil(result, ImageMath::combineChannels(detail::shifted(v, 0, 1), detail::shifted(v, 1, 1), detail::shifted(v, 2, 1)) -
					                  centre.streamChannels(3));
				default: return true;
			}
		}

		/// Sum over c of w_c(p - e_c) - w_c(p), minus the backward-difference divergence.
		bool negativeDivergence(const SharedImage& input, SharedImage& result)
		{
			const auto w = zeroBordered(input);
			const auto term = [&](int c) {
				const std::vector<std::uint64_t> channel{static_cast<std::uint64_t>(c)};
				return ImageMath::internal::makeView(detail::shifted(w, c, -1), channel) - ImageMath::internal::makeView(detail::shifted(w, c, 0), channel);
			};
			switch (result.descriptor().dimension())
			{
				case 1: return detail::assignStencil(result, term(0));
				case 2: return detail::assignStencil(result, term(0) + term(1));
				case 3: return detail::assignStencil(result, (term(0) + term(1)) + term(2));
				default: return true;
			}
		}
	}

	FiniteDifferences::FiniteDifferences(const SharedImageSet& domain)
		: LinearOperatorEvalInputExpr<true>(&domain, nullptr)
	{
	}

	FiniteDifferences::~FiniteDifferences() = default;

	std::unique_ptr<LinearOperator> FiniteDifferences::clone() const { return std::make_unique<FiniteDifferences>(domainRef()); }

	std::unique_ptr<SharedImageSet> FiniteDifferences::createRangeSis() const
	{
		const ImageDescriptor& d = domainRef().get(-1)->descriptor();
		// The highest axis with an extent above 1 decides: 8 x 8 x 1 gives 2 channels, while 8 x 1
		// x 4 gives 3 although its height is 1.
		const int axes = d.slices > 1 ? 3 : (d.height > 1 ? 2 : 1);
		return detail::cloneContainer(domainRef(), std::nullopt, axes);
	}

	Status FiniteDifferences::apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		detail::FrameKernel kernel;
		kernel.category = category;
		// This runs before runFrameKernel compares the image counts, so an empty input must not
		// reach frame 0.
		kernel.channels = input.empty() ? 1 : dimensionOf(input, 0);
		kernel.action = [&](int i) { return actionFor(input, output, i); };
		kernel.check = [&](int i) -> std::string_view {
			return dimensionOf(input, i) == detail::channelCount(output, i) ? std::string_view{} : "Number of channels in output not correct.";
		};
		kernel.compute = forwardDifferences;
		return detail::runFrameKernel(kernel, input, output, update);
	}

	Status FiniteDifferences::applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		detail::FrameKernel kernel;
		kernel.category = category;
		// The channel count keeps its default of 1, because the divergence sums the axes into a
		// single channel.
		kernel.action = [&](int i) { return actionFor(input, output, i); };
		kernel.check = [&](int i) -> std::string_view {
			return dimensionOf(output, i) == detail::channelCount(input, i) ? std::string_view{} : "Number of channels in Input not correct.";
		};
		kernel.compute = negativeDivergence;
		return detail::runFrameKernel(kernel, input, output, update);
	}
}
