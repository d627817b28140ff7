#pragma once
// Linear inpainting of masked pixels along rows, columns or both.
#include "host/lib/MemImage.h"

#include <cstdint>

namespace Kestrion::Vision
{
	/// Fills every pixel whose mask byte is non-zero by linear interpolation across its maximal masked
	/// run, between a value before and a value after the run: the mean of the two input pixels next to
	/// the run, or the single pixel where only one lies between the run and the border. A run that
	/// starts at the border takes the value after it; a run that reaches the far border is not filled
	/// by that pass. A run of one pixel takes the mean of its two values.
	///
	/// p_mode 1 interpolates along rows, 2 along columns, 3 averages both; where only one of the two
	/// passes can fill a pixel in mode 3, that pass's value is used. Any other mode only copies.
	///
	/// Width and height come from the input (read as a single-channel 2D plane); output and mask
	/// must hold at least width * height elements. Output and input may be the same image. Returns
	/// false, writing nothing, when output or mask is too small. Instantiated for float,
	/// std::uint8_t and std::uint16_t; integer results are truncated toward zero.
	template <class T>
	bool inpaintImage(const TypedImage<T>& p_input, TypedImage<T>& p_output, const TypedImage<std::uint8_t>& p_mask, int p_mode);
}
