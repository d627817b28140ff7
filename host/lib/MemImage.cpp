#include "host/lib/MemImage.h"

#include <cstring>

namespace Kestrion
{
	std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& descriptor)
	{
		if (descriptor.width <= 0 || descriptor.height <= 0 || descriptor.slices <= 0 || descriptor.channels <= 0)
			return nullptr;
		return visitPixelType(
			descriptor.pixelType,
			[&](auto element) -> std::unique_ptr<MemImage> { return std::make_unique<TypedImage<decltype(element)>>(descriptor); },
			[]() -> std::unique_ptr<MemImage> { return nullptr; });
	}

	void MemImage::setDescriptorKeepingLayout(const ImageDescriptor& descriptor)
	{
		m_descriptor.spacing = descriptor.spacing;
		m_descriptor.isMetric = descriptor.isMetric;
		m_descriptor.shift = descriptor.shift;
		m_descriptor.scale = descriptor.scale;
	}

	void MemImage::clear()
	{
		if (m_raw)
			std::memset(m_raw, 0, static_cast<size_t>(byteSize()));
	}
}
