#include "solvers/FrameKernel.h"

#include "host/core/Log.h"
#include "operators/OutputUpdate.h"

namespace Kestrion::CT::detail
{
	namespace
	{
		FrameValues readFrame(const SharedImageSet& set, int i)
		{
			const MemImage* mem = set.mem(i);
			const ImageDescriptor& d = set.get(i)->descriptor();
			FrameValues frame{d.width, d.height, d.slices, d.channels, {}};
			frame.values.resize(static_cast<std::size_t>(d.elementCount()));
			visitPixelType(
			    mem->pixelType(),
			    [&](auto element) {
				    using T = decltype(element);
				    const T* data = TypedImage<T>::cast(mem)->data();
				    for (std::size_t k = 0; k < frame.values.size(); ++k)
					    frame.values[k] = static_cast<double>(data[k]);
			    },
			    [] {});
			return frame;
		}

		void fail(std::string_view category, std::string_view message)
		{
			Log::logLazy(Log::Error, category, [&] { return std::string(message); });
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
			// Double results keep double data exact; every other output type is computed in float.
			ImageDescriptor layout = output.get(i)->descriptor();
			layout.pixelType = layout.pixelType == PixelType::Double ? PixelType::Double : PixelType::Float;
			if (kernel.frameChannels > 0)
				layout.channels = kernel.frameChannels;
			layout.shift = 0.0;
			layout.scale = 1.0;
			SharedImage result(layout);
			FrameValues values{layout.width, layout.height, layout.slices, layout.channels, {}};
			values.values.assign(static_cast<std::size_t>(layout.elementCount()), 0.0);
			if (action == FrameAction::Compute)
				kernel.compute(readFrame(input, i), values);
			visitPixelType(
			    layout.pixelType,
			    [&](auto element) {
				    using T = decltype(element);
				    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
				    {
					    T* data = TypedImage<T>::cast(result.mem())->data();
					    for (std::size_t k = 0; k < values.values.size(); ++k)
						    data[k] = static_cast<T>(values.values[k]);
				    }
			    },
			    [] {});
			result.setDirtyMem();
			if (accumulation)
			{
				ImageMath::FrameLeaf leaf(target.get(i), false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0});
				ok = (layout.pixelType == PixelType::Double ? leaf.assign(ImageMath::Array<SharedImage, double>(&result))
				                                            : leaf.assign(ImageMath::Array<SharedImage, float>(&result))) &&
				     ok;
			}
			else
				ok = evalUpdate(*update, i, *output.get(i), result) && ok;
		}
		if (accumulation && update)
			ok = evalUpdate(*update, output, target) && ok;
		return ok ? Status::Success : Status::Failed;
	}
}
