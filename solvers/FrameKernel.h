#pragma once
// The write protocol shared by the stencil operators (finite differences, Laplacian): each output
// frame's result is one image expression over the input frame, evaluated by the expression engine
// on the GPU when the input's current copy lives there and on the CPU otherwise, then either
// written (fused with the caller's update per frame or through a temporary) or left alone, frame
// by frame.
#include "operators/Status.h"
#include "imagemath/ImageMath.h"

#include <functional>
#include <string_view>

namespace Kestrion::CT::detail
{
	/// What happens to output frame i.
	enum class FrameAction
	{
		Skip,   ///< left untouched
		Zero,   ///< receives a zero result
		Compute ///< receives the kernel's result
	};

	struct FrameKernel
	{
		std::string_view category;
		/// Channels of the operator's result (the update placeholder's channel count).
		int channels = 1;
		std::function<FrameAction(int i)> action;
		/// Empty message: frame i may be written; otherwise the failure message (Status Failed).
		std::function<std::string_view(int i)> check;
		/// Assigns the result for the input frame to `result`, which never aliases `input`; false
		/// when the engine refused the assignment (it logged why).
		std::function<bool(const SharedImage& input, SharedImage& result)> compute;
	};

	/// Runs the protocol of `kernel` from `input` into `output` with the optional update.
	Status runFrameKernel(const FrameKernel& kernel, const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update);

	/// The input frame as the stencils read it: computed values, nearest texels, with the given
	/// wrap mode and a zero border.
	inline ImageMath::Array<const SharedImage> stencilLeaf(const SharedImage& frame, ImageMath::Wrap wrap)
	{
		return ImageMath::Array<const SharedImage>(&frame, false, ImageMath::Nearest, wrap, {0, 0, 0, 0});
	}

	/// The whole frame of `leaf` read `step` voxels further along `axis`.
	inline auto shifted(const ImageMath::Array<const SharedImage>& leaf, int axis, int step)
	{
		Eigen::Vector3i offset = Eigen::Vector3i::Zero();
		offset[axis] = step;
		return leaf.block(offset, leaf.image()->descriptor().dimensions());
	}

	/// Assigns a tree of shifted views to the whole of `result`. Block views list axes of extent 1
	/// after the others (a 1 x 8 column reads as an 8 x 1 row), so a frame of such a layout is
	/// written through the same view, or the reads and the writes would walk different axes.
	template <class Tree>
	bool assignStencil(SharedImage& result, const Tree& tree)
	{
		ImageMath::Array<SharedImage> out(&result);
		auto view = out.block(Eigen::Vector3i::Zero(), result.descriptor().dimensions());
		if (view.box().permutation != Eigen::Vector3i(0, 1, 2))
			return view.assign(tree);
		return out.assign(tree);
	}
}
