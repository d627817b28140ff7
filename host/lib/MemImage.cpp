#include "host/lib/MemImage.h"

#include "host/core/Log.h"

#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace Kestrion
{
	namespace
	{
		/// Byte size of the buffer, or nothing when a factor is not positive or the size overflows.
		std::optional<std::int64_t> checkedByteSize(const ImageDescriptor& d)
		{
			const bool positive = d.width > 0 && d.height > 0 && d.slices > 0 && d.channels > 0;
			const std::int64_t bytes = d.byteSize();
			return positive && bytes > 0 ? std::optional(bytes) : std::nullopt;
		}

		std::unique_ptr<MemImage> fail(const ImageDescriptor& d, const char* reason)
		{
			Log::log(Log::Error, "MemImage", std::string("Cannot create an image of ") + d.toString() + ": " + reason);
			return nullptr;
		}
	}

	std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& descriptor)
	{
		const auto bytes = checkedByteSize(descriptor);
		if (!bytes)
			return fail(descriptor, "invalid pixel type or size.");
		try
		{
			return visitPixelType(
				descriptor.pixelType,
				[&](auto element) -> std::unique_ptr<MemImage> { return std::make_unique<TypedImage<decltype(element)>>(descriptor); },
				[]() -> std::unique_ptr<MemImage> { return nullptr; });
		}
		catch (const std::bad_alloc&)
		{
			return fail(descriptor, "out of memory.");
		}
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
