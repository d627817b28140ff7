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

	/// A memory image of any pixel type filled by `f` (values converted as MemImage::setValueAt does).
	std::unique_ptr<MemImage> makeImage(const ImageDescriptor& descriptor, const PixelFunction& f = rampValue);

	/// A set of `frames` frames of the descriptor; frame i is filled with f(x, y, z, c) + offset * i.
	std::unique_ptr<SharedImageSet> makeSet(int frames, const ImageDescriptor& descriptor, double offset = 10000.0, const PixelFunction& f = rampValue);
}
