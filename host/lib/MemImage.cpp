#include "host/lib/MemImage.h"

#include "host/core/Log.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

namespace Kestrion
{
	namespace
	{
		// The address checker watches the bounds of heap arrays only; its builds keep that watch
		// over every image.
#if defined(__SANITIZE_ADDRESS__)
		constexpr bool s_addressChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
		constexpr bool s_addressChecked = true;
#else
		constexpr bool s_addressChecked = false;
#endif
#else
		constexpr bool s_addressChecked = false;
#endif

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

		/// An image of the descriptor's pixel type built with `extra` after the descriptor; where it
		/// cannot be made, null, said in the log where `Logged`.
		template <bool Logged = true, class... Extra>
		std::unique_ptr<MemImage> createImage(const ImageDescriptor& descriptor, Extra... extra)
		{
			const auto refuse = [&](const char* reason) -> std::unique_ptr<MemImage> { return Logged ? fail(descriptor, reason) : nullptr; };
			const auto bytes = checkedByteSize(descriptor);
			if (!bytes)
				return refuse("invalid pixel type or size.");
			try
			{
				return visitPixelType(
					descriptor.pixelType,
					[&](auto element) -> std::unique_ptr<MemImage> { return std::make_unique<TypedImage<decltype(element)>>(descriptor, extra...); },
					[]() -> std::unique_ptr<MemImage> { return nullptr; });
			}
			catch (const std::bad_alloc&)
			{
				return refuse("out of memory.");
			}
		}
	}

	std::unique_ptr<MemImage> MemImage::create(const ImageDescriptor& descriptor) { return createImage(descriptor); }

	std::unique_ptr<MemImage> MemImage::createForOverwrite(const ImageDescriptor& descriptor) { return createImage(descriptor, ForOverwrite{}); }

	std::unique_ptr<MemImage> MemImage::tryCreateForOverwrite(const ImageDescriptor& descriptor) { return createImage<false>(descriptor, ForOverwrite{}); }

	void* MemImage::mapPages(size_t bytes, size_t& mappedBytes) noexcept
	{
		mappedBytes = 0;
		constexpr size_t hugePage = size_t(2) << 20;
		const auto pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
		if (s_addressChecked || bytes < hugePage || bytes > std::numeric_limits<size_t>::max() - 2 * hugePage || pageSize == 0 || hugePage % pageSize != 0)
			return nullptr;
		const size_t length = (bytes + pageSize - 1) / pageSize * pageSize;
		// Mapped with a huge page of slack, then trimmed to a huge-page boundary, where the
		// kernel can back the buffer with huge pages.
		const size_t reserved = length + hugePage;
		void* mapping = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (mapping == MAP_FAILED)
			return nullptr;
		const auto start = reinterpret_cast<std::uintptr_t>(mapping);
		const std::uintptr_t aligned = (start + hugePage - 1) / hugePage * hugePage;
		if (aligned > start)
			::munmap(mapping, aligned - start);
		if (start + reserved > aligned + length)
			::munmap(reinterpret_cast<void*>(aligned + length), start + reserved - (aligned + length));
		auto* pages = reinterpret_cast<void*>(aligned);
		// Only a hint: without transparent huge pages the buffer simply keeps small pages.
		::madvise(pages, length, MADV_HUGEPAGE);
		mappedBytes = length;
		return pages;
	}

	void* MemImage::mapZeroedPages(size_t bytes, size_t& mappedBytes) noexcept
	{
		if (void* pages = mapPages(bytes, mappedBytes))
			return pages;
		// Below this a buffer comes from the heap, where many small images share pages.
		constexpr size_t smallest = size_t(256) << 10;
		const auto pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
		if (s_addressChecked || bytes < smallest || pageSize == 0 || bytes > std::numeric_limits<size_t>::max() - pageSize)
			return nullptr;
		const size_t length = (bytes + pageSize - 1) / pageSize * pageSize;
		void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (mapping == MAP_FAILED)
			return nullptr;
		mappedBytes = length;
		return mapping;
	}

	void* MemImage::zeroedHeapBlock(size_t bytes) noexcept { return std::calloc(bytes, 1); }

	void MemImage::unmapPages(void* pages, size_t mappedBytes) noexcept
	{
		if (pages && mappedBytes > 0)
			::munmap(pages, mappedBytes);
	}

	void MemImage::setDescriptorKeepingLayout(const ImageDescriptor& descriptor)
	{
		m_descriptor.spacing = descriptor.spacing;
		m_descriptor.isMetric = descriptor.isMetric;
		m_descriptor.shift = descriptor.shift;
		m_descriptor.scale = descriptor.scale;
	}

	void MemImage::discardContents() noexcept
	{
		if (m_raw && m_mappedBytes > 0)
			::madvise(m_raw, m_mappedBytes, MADV_DONTNEED);
	}

	void MemImage::clear()
	{
		if (m_raw)
			std::memset(m_raw, 0, static_cast<size_t>(byteSize()));
	}
}
