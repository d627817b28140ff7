#pragma once
// Small synthetic images and image sets for tests.
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Kestrion::TestSupport
{
	/// Value of element (x, y, z, c) of a synthetic image.
	using PixelFunction = std::function<double(int x, int y, int z, int c)>;

	/// A ramp that gives every element a distinct, exactly representable value in small images:
	/// x + 10 y + 100 z + 1000 c.
	double rampValue(int x, int y, int z, int c);

	/// A typed image of element type T filled by `f` (a ramp by default).
	template <class T>
	std::unique_ptr<TypedImage<T>> makeImage(int width, int height, int slices = 1, int channels = 1, const PixelFunction& f = rampValue)
	{
		auto image = std::make_unique<TypedImage<T>>(width, height, slices, channels);
		for (int z = 0; z < slices; ++z)
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					for (int c = 0; c < channels; ++c)
						image->at(x, y, z, c) = static_cast<T>(f(x, y, z, c));
		return image;
	}

	/// A typed image whose every element holds `value`.
	template <class T>
	std::unique_ptr<TypedImage<T>> constantImage(int width, int height, int slices, int channels, double value)
	{
		return makeImage<T>(width, height, slices, channels, [value](int, int, int, int) { return value; });
	}

	/// Value of element (x, y, z, c) of frame i of a synthetic set.
	using FramePixelFunction = std::function<double(int i, int x, int y, int z, int c)>;

	/// Frames whose every element holds `value`.
	inline FramePixelFunction constantPixels(double value)
	{
		return [value](int, int, int, int, int) { return value; };
	}

	/// A set of `frames` typed frames; frame i holds f(i, x, y, z, c).
	template <class T>
	std::unique_ptr<SharedImageSet> makeSet(int frames, int width, int height, int slices, int channels, const FramePixelFunction& f)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
			set->add(makeImage<T>(width, height, slices, channels, [&](int x, int y, int z, int c) { return f(i, x, y, z, c); }));
		return set;
	}

	/// The memory image of frame i of a set, or of a frame, as element type T (the type must match).
	template <class T>
	TypedImage<T>& typed(SharedImageSet& set, int i)
	{
		return *TypedImage<T>::cast(set.mem(i));
	}
	template <class T>
	TypedImage<T>& typed(SharedImage& frame)
	{
		return *TypedImage<T>::cast(frame.mem());
	}

	/// A memory image of any pixel type filled by `f` (values converted as MemImage::setValueAt does).
	std::unique_ptr<MemImage> makeImage(const ImageDescriptor& descriptor, const PixelFunction& f = rampValue);

	/// A set of `frames` frames of the descriptor; frame i is filled with f(x, y, z, c) + offset * i.
	std::unique_ptr<SharedImageSet> makeSet(int frames, const ImageDescriptor& descriptor, double offset = 10000.0, const PixelFunction& f = rampValue);
}
