#include "tests/support/Images.h"

namespace Kestrion::TestSupport
{
	double rampValue(int x, int y, int z, int c) { return x + 10.0 * y + 100.0 * z + 1000.0 * c; }

	std::unique_ptr<MemImage> makeImage(const ImageDescriptor& descriptor, const PixelFunction& f)
	{
		auto image = MemImage::create(descriptor);
		if (!image)
			return nullptr;
		for (int z = 0; z < descriptor.slices; ++z)
			for (int y = 0; y < descriptor.height; ++y)
				for (int x = 0; x < descriptor.width; ++x)
					for (int c = 0; c < descriptor.channels; ++c)
						image->setValueAt(image->index(x, y, z, c), f(x, y, z, c));
		return image;
	}

	std::unique_ptr<SharedImageSet> makeSet(int frames, const ImageDescriptor& descriptor, double offset, const PixelFunction& f)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
			set->add(makeImage(descriptor, [&](int x, int y, int z, int c) { return f(x, y, z, c) + offset * i; }));
		return set;
	}
}
