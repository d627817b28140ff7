#pragma once
// CPU image helpers of the host: cropping, downsampling, quarter turns and mirroring of memory
// images. They work on any pixel type and channel count; the results keep the source's spacing,
// shift and scale (downsampling multiplies the spacing by its factors).
#include "host/lib/MemImage.h"

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <type_traits>

namespace Kestrion::ImageProcessing
{
	/// The box of `extent` pixels from `start`; a component -1 keeps the host default (the full
	/// axis for the extent, 0 for the start). Null when the box is empty or leaves the image.
	std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& extent, const Eigen::Vector3i& start);

	/// Shrinks by integer factors. Mode 1 averages each block of factor pixels, mode 0 takes the
	/// block's first pixel. With `keepBorder` a last incomplete block makes a pixel of its own
	/// (averaged over what it holds); without it the incomplete border is dropped. Integer results
	/// are rounded to the nearest value. Null for factors below 1 or an empty result.
	std::unique_ptr<MemImage> createDownsampled(const MemImage& image, int factorX, int factorY, int factorZ, bool keepBorder, int mode);

	/// Turns every slice about the z axis (`axis` 2, the only one supported) by a multiple of 90
	/// degrees (negative turns and whole circles included), clockwise as the image is shown (rows
	/// top-down): a quarter turn takes pixel (x, y) of a W x H image to (H - 1 - y, x) and swaps the
	/// spacing of x and y. Afterwards the result is mirrored along `flipAxis` (0 x, 1 y) unless it
	/// is -1. Null for any other axis or angle.
	std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, double degrees, int flipAxis = -1);

	/// The normalisation value of createFloat that maps the image's smallest value to 0 and its
	/// largest to 1.
	inline constexpr double normalizeMinMax = 2.0;

	/// A 32-bit float copy with the same layout, spacing, shift and scale. A normalisation of 0
	/// keeps the values; normalizeMinMax (2) maps [min, max] of all elements linearly onto [0, 1]
	/// (every element 0 when the range is below 1e-12; NaN elements stay NaN and take no part in
	/// the range); any other positive value divides every value by it. Re-entrant.
	std::unique_ptr<MemImage> createFloat(const MemImage& image, double normalization = 0.0);

	/// A copy in element type T with the same layout, spacing, shift and scale. Without ranges
	/// the values are kept (rounded to nearest for integer T and saturated to its range); with
	/// both ranges, [inMin, inMax] maps linearly onto [outMin, outMax] before that.
	template <class T>
	std::unique_ptr<MemImage> createConverted(const MemImage& image, const Eigen::Vector2d* inRange = nullptr, const Eigen::Vector2d* outRange = nullptr);

	/// Mirrors the image in place along axis 0 (x), 1 (y) or 2 (z); false for another axis.
	bool computeFlipped(MemImage& image, int axis);
}

namespace Kestrion::ImageProcessing
{
	template <class T>
	std::unique_ptr<MemImage> createConverted(const MemImage& image, const Eigen::Vector2d* inRange, const Eigen::Vector2d* outRange)
	{
		ImageDescriptor d = image.descriptor();
		d.pixelType = pixelTypeOf<T>;
		auto out = MemImage::create(d);
		if (!out)
			return nullptr;
		const bool mapped = inRange && outRange && (*inRange)[1] != (*inRange)[0];
		const double a = mapped ? ((*outRange)[1] - (*outRange)[0]) / ((*inRange)[1] - (*inRange)[0]) : 1.0;
		const double b = mapped ? (*outRange)[0] - a * (*inRange)[0] : 0.0;
		const std::int64_t n = image.elementCount();
		for (std::int64_t e = 0; e < n; ++e)
		{
			double v = a * image.valueAt(e) + b;
			if constexpr (std::is_integral_v<T>)
				v = std::round(v);
			out->setValueAt(e, v);
		}
		return out;
	}
}
