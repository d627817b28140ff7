/*
 * Assigning to a channel view enters at the view's assign, which tries the GPU first and falls
 * back to the CPU when that attempt is refused. A set goes through assignSetFrames, which applies
 * the same two steps to each selected frame. The CPU path checks memory, channel indices, pixel
 * type and operands before the first write, then runs one loop compiled for float, 16-bit unsigned
 * or any other element type.
 */
#pragma once
// Assignment through a channel view: the tree's channel k goes to image channel indices[k]; the
// other channels keep their values. On the GPU the write mask keeps them; on the CPU only the
// listed elements are written.
#include "imagemath/Assignment.h"
#include "imagemath/ChannelSwizzleView.h"

namespace Kestrion::ImageMath::internal
{
	/// CPU loop: the tree is evaluated as an n-channel image and its channel k is stored into
	/// image channel list[k] through store(index, value).
	template <class Tree, class Store>
	void assignChannelsLoop(const ImageDescriptor& d, bool storedValues, const std::vector<std::uint64_t>& list, const Tree& tree, Store&& store)
	{
		const int W = d.width, H = d.height, S = d.slices, C = d.channels;
		const int n = static_cast<int>(list.size());
		const bool mapped = !storedValues;
		forEachRow(S, H, static_cast<std::int64_t>(W) * n, [&](int z, int y) {
			for (int x = 0; x < W; ++x)
			{
				const std::int64_t pixel = (static_cast<std::int64_t>(z) * H + y) * W + x;
				for (int k = 0; k < n; ++k)
				{
					// The tree is indexed with n channels per pixel and the image with C. With C =
					// 3 and list {2, 0}, pixel 5 reads tree elements 10 and 11 and writes image
					// elements 17 and 15.
					const double v = tree.eval(pixel * n + k, Position{x, y, z, k});
					store(pixel * C + static_cast<std::int64_t>(list[static_cast<size_t>(k)]), mapped ? (v + d.shift) * d.scale : v);
				}
			}
		});
	}

	// U must match the pixel type of mem, or be AnyElement, which looks the type up for each
	// stored value.
	template <class U, class FrameView, class Tree>
	void assignChannelsAs(MemImage& mem, const FrameView& view, const Tree& tree)
	{
		if constexpr (std::is_same_v<U, AnyElement>)
		{
			void* data = mem.rawData();
			const PixelType type = mem.pixelType();
			assignChannelsLoop(mem.descriptor(), view.storedValues(), view.indices(), cpuKernelOf<AnyElement>(tree),
			                   [data, type](std::int64_t i, double v) { storeAnyValue(data, type, i, v); });
		}
		else
		{
			U* data = TypedImage<U>::cast(&mem)->data();
			assignChannelsLoop(mem.descriptor(), view.storedValues(), view.indices(), cpuKernelOf<U>(tree),
			                   [data](std::int64_t i, double v) { data[i] = storeValue<U>(v); });
		}
	}

	template <class FrameView, class Tree>
	bool assignChannelsCpu(const FrameView& view, const Tree& tree)
	{
		SharedImage* frame = view.image();
		MemImage* mem = frame ? frame->mem() : nullptr;
		if (!mem)
		{
			logAssignmentError("Expression output frame has no memory image");
			return false;
		}
		// The loop adds the index to the pixel's offset unchecked, so an index past the last
		// channel would land in a following pixel or beyond the data.
		for (std::uint64_t channel : view.indices())
			if (channel >= static_cast<std::uint64_t>(mem->channels()))
			{
				logAssignmentError("Channel view writes channel " + std::to_string(channel) + " of an image with " + std::to_string(mem->channels()));
				return false;
			}
		// Operands have to match the view's channel count, not the image's.
		ImageDescriptor layout = mem->descriptor();
		layout.channels = static_cast<int>(view.indices().size());
		const PixelType type = mem->pixelType();
		if (!checkCpuOutputType(type) || !checkCpuOperands(tree, type, layout))
			return false;
		if (type == PixelType::Float)
			assignChannelsAs<float>(*mem, view, tree);
		else if (type == PixelType::UShort)
			assignChannelsAs<std::uint16_t>(*mem, view, tree);
		else
			assignChannelsAs<AnyElement>(*mem, view, tree);
		// Reached only after the loop has written; a refused assignment leaves the frame unmarked.
		frame->setDirtyMem();
		return true;
	}

	/// The GPU attempt: the tree re-ordered into image channel order, written under a mask.
	template <class FrameView, class Tree>
	bool assignChannelsGl(const FrameView& view, const Tree& tree)
	{
		// For list {2, 0} inverse becomes {1, 0, 0, 0} and the mask selects channels 0 and 2; the
		// zeros left for unlisted channels are masked out. If a channel is listed twice the later
		// k wins, as in the CPU loop.
		std::vector<std::uint64_t> inverse(4, 0);
		std::array<bool, 4> mask{false, false, false, false};
		const auto& list = view.indices();
		for (size_t k = 0; k < list.size(); ++k)
		{
			// Mask and inverse hold four channels; returning false hands higher indices to the CPU
			// path.
			if (list[k] >= 4)
				return false;
			inverse[list[k]] = k;
			mask[list[k]] = true;
		}
		return assignGl(view.operandExpr(), ChannelSwizzleViewTpl<Tree>(inverse, tree), mask);
	}
}

namespace Kestrion::ImageMath::internal
{
	template <class E>
	template <class Tree>
	bool ChannelSwizzleViewTpl<E>::assign(const Tree& expression) const
	{
		static_assert(E::kAssignable && (E::kIsFrame || E::kIsSet), "channel assignment needs a view over an assignable frame or set leaf");
		auto tree = toExpr(expression);
		if constexpr (E::kIsSet)
			return assignSetFrames(*this, tree, [](const auto& v, const auto& t) { return assignChannelsCpu(v, t); },
			                       [](const auto& v, const auto& t) { return assignChannelsGl(v, t); });
		else
		{
			if (!image())
			{
				logAssignmentError("Expression output frame is missing");
				return false;
			}
			if (evaluateOnGPU(image(), deviceStrategy(), tree.deviceStrategy()) && assignChannelsGl(*this, tree))
				return true;
			return assignChannelsCpu(*this, tree);
		}
	}
}
