#pragma once
// CPU image helpers of the host: cropping, downsampling, quarter turns and mirroring of memory
// images. They work on any pixel type and channel count; the results keep the source's spacing,
// shift and scale (downsampling multiplies the spacing by its factors).
#include "host/lib/MemImage.h"

#include <Eigen/Core>

#include <memory>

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

	/// Mirrors the image in place along axis 0 (x), 1 (y) or 2 (z); false for another axis.
	bool computeFlipped(MemImage& image, int axis);
}
