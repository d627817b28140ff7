#pragma once
// The write protocol shared by the CPU stencil operators: each output frame's result is computed
// in double from the input frame's stored values, then either written (fused with the caller's
// update per frame or through a temporary) or left alone, frame by frame.
#include "operators/Status.h"
#include "imagemath/ImageMath.h"

#include <functional>
#include <string_view>
#include <vector>

namespace Kestrion::CT::detail
{
	/// What happens to output frame i.
	enum class FrameAction
	{
		Skip,   ///< left untouched
		Zero,   ///< receives a zero result
		Compute ///< receives the kernel's result
	};

	/// One frame as a dense double array (channels interleaved, x fastest).
	struct FrameValues
	{
		int width = 0;
		int height = 0;
		int slices = 0;
		int channels = 0;
		std::vector<double> values;

		double at(int x, int y, int z, int c) const { return values[index(x, y, z, c)]; }
		double& at(int x, int y, int z, int c) { return values[index(x, y, z, c)]; }
		std::size_t index(int x, int y, int z, int c) const
		{
			return ((static_cast<std::size_t>(z) * height + y) * width + x) * channels + c;
		}
	};

	struct FrameKernel
	{
		std::string_view category;
		/// Channels of the operator's result (the update placeholder's channel count).
		int channels = 1;
		/// Channels of one frame's result; 0 takes the output frame's own.
		int frameChannels = 1;
		std::function<FrameAction(int i)> action;
		/// Empty message: frame i may be written; otherwise the failure message (Status Failed).
		std::function<std::string_view(int i)> check;
		/// Writes the result of frame i (already sized and zeroed) from the input frame.
		std::function<void(const FrameValues& input, FrameValues& result)> compute;
	};

	/// Runs the protocol of `kernel` from `input` into `output` with the optional update.
	Status runFrameKernel(const FrameKernel& kernel, const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update);
}
