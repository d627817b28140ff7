#pragma once
// CPU image: a descriptor and one contiguous element buffer. Elements are stored with channels
// interleaved, x fastest, then y, then z: element (x, y, z, c) lies at
// ((z * height + y) * width + x) * channels + c. All indices are 64-bit.
#include "host/core/Filesystem.h"
#include "host/lib/ImageDescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace Kestrion
{
	class MemImage
	{
	public:
		virtual ~MemImage() = default;
		MemImage(const MemImage&) = delete;
		MemImage& operator=(const MemImage&) = delete;

		/// A zero-filled image of the descriptor's pixel type; null, with an error logged (category
		/// "MemImage"), for an unknown pixel type, non-positive sizes or channels, or a size that
		/// cannot be allocated. Constructing a TypedImage directly throws std::bad_alloc instead.
		/// Large buffers are fresh pages, which read as zero and take memory only once written: the
		/// CPU copy of a frame that lives on the GPU costs nothing until it is downloaded.
		static std::unique_ptr<MemImage> create(const ImageDescriptor& descriptor);
		/// As create, but the contents are left unspecified: for an image whose every byte is
		/// written before anything reads it (a frame read from a file). Buffers of a huge page or
		/// more get pages of their own, eligible for huge pages, so that filling them takes a few
		/// page faults instead of one per 4 KiB.
		static std::unique_ptr<MemImage> createForOverwrite(const ImageDescriptor& descriptor);
		/// As createForOverwrite, but null without a log line where the image cannot be made: for
		/// callers that make many at once and say once what failed.
		static std::unique_ptr<MemImage> tryCreateForOverwrite(const ImageDescriptor& descriptor);
		/// Selects the TypedImage constructor of createForOverwrite's kind.
		struct ForOverwrite
		{
		};

		const ImageDescriptor& descriptor() const { return m_descriptor; }
		PixelType pixelType() const { return m_descriptor.pixelType; }
		int width() const { return m_descriptor.width; }
		int height() const { return m_descriptor.height; }
		int slices() const { return m_descriptor.slices; }
		int channels() const { return m_descriptor.channels; }
		/// Changes shift, scale, spacing and the metric flag; pixel type and sizes stay (they fix the buffer).
		void setDescriptorKeepingLayout(const ImageDescriptor& descriptor);

		void* rawData() { return m_raw; }
		const void* rawData() const { return m_raw; }
		std::int64_t byteSize() const { return m_descriptor.byteSize(); }
		std::int64_t elementCount() const { return m_descriptor.elementCount(); }

		/// Linear element index of (x, y, z, c).
		std::int64_t index(std::int64_t x, std::int64_t y, std::int64_t z, std::int64_t c = 0) const
		{
			return m_descriptor.index(x, y, z, c);
		}

		/// A deep copy with the same descriptor and contents.
		virtual std::unique_ptr<MemImage> clone() const = 0;
		/// Element at a linear index, widened to double (half floats through float).
		virtual double valueAt(std::int64_t index) const = 0;
		/// Stores a value at a linear index, converted with a plain C++ conversion (no rounding or clamping).
		virtual void setValueAt(std::int64_t index, double value) = 0;
		/// Sets every element to zero.
		void clear();
		/// The contents are no longer needed, as a newer copy exists elsewhere that will replace
		/// every element before anything reads them: a buffer of pages of its own gives its pages
		/// back to the system and reads as zero until written again; others are left as they are.
		void discardContents() noexcept;

		/// Headerless raw pixels: fills the whole buffer with byteSize() bytes of the file, read
		/// from byte `offset` on, in the machine's byte order. False when the file cannot be opened
		/// or ends before the buffer is full; the buffer's contents are then unspecified.
		bool load(const Filesystem::Path& path, std::int64_t offset = 0);
		/// Writes the buffer as a headerless raw file through a temporary file and a rename, so that
		/// a failed save leaves an existing file untouched. False on failure.
		bool save(const Filesystem::Path& path) const;

	protected:
		/// Fresh pages of at least `bytes`, starting on a huge-page boundary; null when the buffer
		/// is smaller than a huge page or cannot be mapped. `mappedBytes` receives the mapped length.
		static void* mapPages(size_t bytes, size_t& mappedBytes) noexcept;
		/// Fresh, zero-reading pages of at least `bytes` (on a huge-page boundary where mapPages
		/// gives them); null when the buffer is too small to be worth a mapping of its own.
		static void* mapZeroedPages(size_t bytes, size_t& mappedBytes) noexcept;
		static void unmapPages(void* pages, size_t mappedBytes) noexcept;
		/// A zero-filled heap block of `bytes` (> 0) from calloc, freed with std::free; null when
		/// none can be had. The allocator hands out large blocks as fresh pages that read zero
		/// without being written, where value-initialising an array writes every page.
		static void* zeroedHeapBlock(size_t bytes) noexcept;

		explicit MemImage(const ImageDescriptor& descriptor)
			: m_descriptor(descriptor)
		{
		}
		ImageDescriptor m_descriptor;
		void* m_raw = nullptr;
		size_t m_mappedBytes = 0; ///< length of the buffer's own pages, 0 for a heap buffer
	};

	/// A memory image of element type T (std::int8_t, std::uint8_t, ..., double, Half).
	template <class T>
	class TypedImage : public MemImage
	{
	public:
		using ValueType = T;

		/// Builds an image of T's pixel type with the sizes, channels, spacing and mapping of `descriptor`.
		explicit TypedImage(const ImageDescriptor& descriptor)
			: MemImage(withOwnType(descriptor))
			, m_data(allocateZeroed(allocationCount(m_descriptor)))
		{
			m_raw = m_data.get();
			m_mappedBytes = m_data.get_deleter().mappedBytes;
		}
		/// An image of the descriptor whose elements are left unset (see createForOverwrite).
		TypedImage(const ImageDescriptor& descriptor, ForOverwrite)
			: MemImage(withOwnType(descriptor))
			, m_data(allocateForOverwrite(allocationCount(m_descriptor)))
		{
			m_raw = m_data.get();
			m_mappedBytes = m_data.get_deleter().mappedBytes;
		}
		TypedImage(int width, int height, int slices = 1, int channels = 1)
			: TypedImage(ImageDescriptor(pixelTypeOf<T>, width, height, slices, channels))
		{
		}

		/// The image viewed as element type T, or null when it is null or of another element type.
		static TypedImage* cast(MemImage* image) { return image && image->pixelType() == pixelTypeOf<T> ? static_cast<TypedImage*>(image) : nullptr; }
		static const TypedImage* cast(const MemImage* image) { return image && image->pixelType() == pixelTypeOf<T> ? static_cast<const TypedImage*>(image) : nullptr; }

		T* data() { return m_data.get(); }
		const T* data() const { return m_data.get(); }
		T& operator[](std::int64_t i) { return m_data[static_cast<size_t>(i)]; }
		const T& operator[](std::int64_t i) const { return m_data[static_cast<size_t>(i)]; }
		T& at(std::int64_t x, std::int64_t y, std::int64_t z = 0, std::int64_t c = 0) { return (*this)[index(x, y, z, c)]; }
		const T& at(std::int64_t x, std::int64_t y, std::int64_t z = 0, std::int64_t c = 0) const { return (*this)[index(x, y, z, c)]; }

		std::unique_ptr<MemImage> clone() const override
		{
			auto copy = std::make_unique<TypedImage>(m_descriptor);
			std::copy(data(), data() + elementCount(), copy->data());
			return copy;
		}
		double valueAt(std::int64_t index) const override { return static_cast<double>((*this)[index]); }
		/// Integers keep the truncation of a plain conversion inside their range; values beyond it
		/// saturate and NaN stores 0, where a plain conversion would be undefined.
		void setValueAt(std::int64_t index, double value) override
		{
			if constexpr (std::is_integral_v<T>)
			{
				constexpr double lo = static_cast<double>(std::numeric_limits<T>::lowest());
				constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
				value = value == value ? std::clamp(std::trunc(value), lo, hi) : 0.0;
			}
			(*this)[index] = static_cast<T>(value);
		}

	private:
		static ImageDescriptor withOwnType(ImageDescriptor d)
		{
			d.pixelType = pixelTypeOf<T>;
			return d;
		}
		/// A descriptor with a non-positive size or channel count gets an empty buffer; one whose
		/// element count overflows cannot be allocated.
		static size_t allocationCount(const ImageDescriptor& d)
		{
			std::int64_t count = 1;
			for (std::int64_t factor : {d.width, d.height, d.slices, d.channels})
			{
				if (factor <= 0)
					return 0;
				if (__builtin_mul_overflow(count, factor, &count))
					throw std::bad_array_new_length();
			}
			return static_cast<size_t>(count);
		}
		/// Frees any kind of buffer: mapped pages (mappedBytes > 0), a zeroed heap block, or an
		/// array from new[].
		struct Release
		{
			size_t mappedBytes = 0;
			bool heapBlock = false;
			void operator()(T* data) const noexcept
			{
				if (mappedBytes > 0)
					unmapPages(data, mappedBytes);
				else if (heapBlock)
					std::free(data);
				else
					delete[] data;
			}
		};
		/// Mapped pages from `map` when it gives them, else (`zeroed`) a zeroed heap block, else an
		/// array from new[] (value-initialised with `zeroed`). Every element type reads all-zero
		/// bytes as 0.
		template <bool zeroed>
		static std::unique_ptr<T[], Release> allocate(size_t count, void* (*map)(size_t, size_t&) noexcept)
		{
			if (count > std::numeric_limits<size_t>::max() / sizeof(T))
				throw std::bad_array_new_length();
			size_t mapped = 0;
			if (void* pages = map(count * sizeof(T), mapped))
				return std::unique_ptr<T[], Release>(static_cast<T*>(pages), Release{mapped});
			// A heap block holds implicitly created elements: fit only for types without work in
			// their construction or destruction beyond the bytes.
			static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
			if constexpr (zeroed)
				if (count > 0)
					if (void* block = zeroedHeapBlock(count * sizeof(T)))
						return std::unique_ptr<T[], Release>(static_cast<T*>(block), Release{0, true});
			return std::unique_ptr<T[], Release>(zeroed ? new T[count]() : new T[count]);
		}
		static std::unique_ptr<T[], Release> allocateForOverwrite(size_t count) { return allocate<false>(count, &MemImage::mapPages); }
		static std::unique_ptr<T[], Release> allocateZeroed(size_t count) { return allocate<true>(count, &MemImage::mapZeroedPages); }
		std::unique_ptr<T[], Release> m_data;
	};
}
