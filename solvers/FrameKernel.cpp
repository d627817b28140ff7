#include "solvers/FrameKernel.h"

#include "host/core/Log.h"
#include "host/gl/ImageTexture.h"
#include "operators/OutputUpdate.h"

namespace Kestrion::CT::detail
{
	namespace
	{
		void fail(std::string_view category, std::string_view message)
		{
			Log::logLazy(Log::Error, category, [&] { return std::string(message); });
		}

		/// One output frame: the result goes straight into `destination` unless the caller's
		/// update is applied per frame (`update` set) or the input frame is the destination itself,
		/// whose neighbours the stencil would read after overwriting them.
		bool writeFrame(const FrameKernel& kernel, FrameAction action, const SharedImage& source, SharedImage& destination,
		                const ImageMath::ExprBase* update, int i, SharedImage& output)
		{
			std::unique_ptr<SharedImage> scratch;
			if (update || &source == &destination)
				scratch = std::make_unique<SharedImage>(destination.descriptor());
			SharedImage& result = scratch ? *scratch : destination;
			// The engine evaluates where the written frame lives: give it a GPU copy when the
			// input's current copy is there, so that data on the GPU stays on the GPU.
			if (source.isGlCurrent() && !GL::currentTexture(result))
				return false;
			ImageMath::Array<SharedImage> leaf(&result);
			const bool written = action == FrameAction::Zero ? leaf.assign(ImageMath::Scalar<float>(0.0f)) : kernel.compute(source, result);
			if (!written)
				return false;
			if (update)
				return evalUpdate(*update, i, output, result);
			if (scratch)
				return ImageMath::Array<SharedImage>(&destination).assign(ImageMath::Array<const SharedImage>(scratch.get()));
			return true;
		}
	}

	Status runFrameKernel(const FrameKernel& kernel, const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update)
	{
		if (input.size() != output.size())
		{
			fail(kernel.category, "Number of images does not match.");
			return Status::Failed;
		}
		auto [accumulation, temporary] = checkOutExprAndCreateUpdateExprAndTmpOut(update, output, kernel.channels, false);
		SharedImageSet& target = temporary ? *temporary : output;
		bool ok = true;
		for (int i = 0; i < output.size(); ++i)
		{
			const FrameAction action = kernel.action(i);
			if (action == FrameAction::Skip)
				continue;
			if (const std::string_view message = kernel.check(i); !message.empty())
			{
				fail(kernel.category, message);
				return Status::Failed;
			}
			// Without an accumulation expression the caller's update is applied frame by frame.
			const ImageMath::ExprBase* perFrameUpdate = accumulation ? nullptr : update;
			ok = writeFrame(kernel, action, *input.get(i), *target.get(i), perFrameUpdate, i, *output.get(i)) && ok;
		}
		if (accumulation && update)
			ok = evalUpdate(*update, output, target) && ok;
		return ok ? Status::Success : Status::Failed;
	}
}
