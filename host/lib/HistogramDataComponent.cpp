/*
 * Finds the value range of one frame and converts it from stored to original units. The pixel type
 * is resolved once per frame, so the scan runs over typed data, in parallel, with a slower generic
 * loop for other types. An inverted infinite range stands for "no values" throughout, from the
 * scans to the public result.
 */
#include "host/lib/HistogramDataComponent.h"

#include "host/lib/SharedImageSet.h"

#include <cmath>
#include <limits>

namespace Kestrion
{
	namespace
	{
		template <class T>
		std::pair<double, double> extremes(const TypedImage<T>& image)
		{
			// Starting inverted lets the first number replace both bounds; if every element is
			// NaN, lo stays above hi.
			double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
			const std::int64_t n = image.elementCount();
			const T* data = image.data();
#pragma omp parallel for reduction(min : lo) reduction(max : hi) schedule(static)
			for (std::int64_t e = 0; e < n; ++e)
			{
				const double v = static_cast<double>(data[e]);
				if (std::isnan(v))
					continue;
				lo = v < lo ? v : lo;
				hi = v > hi ? v : hi;
			}
			return {lo, hi};
		}

		std::pair<double, double> extremesOf(const MemImage& image)
		{
			switch (image.pixelType())
			{
			case PixelType::Byte: return extremes(*TypedImage<std::int8_t>::cast(&image));
			case PixelType::UByte: return extremes(*TypedImage<std::uint8_t>::cast(&image));
			case PixelType::Short: return extremes(*TypedImage<std::int16_t>::cast(&image));
			case PixelType::UShort: return extremes(*TypedImage<std::uint16_t>::cast(&image));
			case PixelType::Int: return extremes(*TypedImage<std::int32_t>::cast(&image));
			case PixelType::UInt: return extremes(*TypedImage<std::uint32_t>::cast(&image));
			case PixelType::Float: return extremes(*TypedImage<float>::cast(&image));
			case PixelType::Double: return extremes(*TypedImage<double>::cast(&image));
			default:
			{
				double lo = std::numeric_limits<double>::infinity(), hi = -lo;
				for (std::int64_t e = 0; e < image.elementCount(); ++e)
				{
					const double v = image.valueAt(e);
					if (!std::isnan(v))
						lo = std::min(lo, v), hi = std::max(hi, v);
				}
				return {lo, hi};
			}
			}
		}
	}

	// Only the address is kept, so the set has to outlive this component and its copies.
	HistogramDataComponent::HistogramDataComponent(const SharedImageSet& set)
		: m_set(&set)
	{
	}

	std::pair<double, double> HistogramDataComponent::minmaxOriginal(int i) const
	{
		const double inf = std::numeric_limits<double>::infinity();
		const SharedImage* frame = m_set && i >= 0 && i < m_set->size() ? m_set->get(i) : nullptr;
		const MemImage* image = frame ? frame->mem() : nullptr;
		if (!image || image->elementCount() <= 0)
			return {inf, -inf};
		auto [lo, hi] = extremesOf(*image);
		// Reached when the frame holds nothing but NaN.
		if (lo > hi)
			return {inf, -inf};
		const ImageDescriptor& d = frame->descriptor();
		// A scale of 0 is treated as 1, which avoids dividing by zero.
		const double scale = d.scale != 0.0 ? d.scale : 1.0;
		double a = lo / scale - d.shift, b = hi / scale - d.shift;
		// A negative scale reverses the order: stored 10 to 20 with scale -2 and shift 0 gives -5
		// and -10, swapped to (-10, -5).
		if (a > b)
			std::swap(a, b);
		return {a, b};
	}
}
