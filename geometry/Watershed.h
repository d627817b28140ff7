#pragma once
// Marker-free watershed segmentation of a 2D image into catchment basins.
#include "host/lib/MemImage.h"

namespace Kestrion::Vision
{
	/// Labels every pixel with the basin it drains into. The 8-connected components of the global
	/// minimum are basins 1 to K; a downhill walk (over 4-neighbours, on the minimum of each pixel's
	/// cross neighbourhood) that reaches an unlabelled local minimum opens the next basin. Returns one
	/// more than the largest label.
	///
	/// The input is read as a single-channel w x h plane; NaN pixels of the float variant count as
	/// higher than every number, so they drain into their neighbours. The label image must hold at
	/// least w * h elements (pixel (x, y) at x + w * y).
	///
	/// Returns -1, with an error logged and the label image untouched, for a null or empty image, a
	/// label image that is too small, or more basins than 16-bit labels can number (65534; 65535 is
	/// reserved while the labels are built). Instantiated for std::uint8_t, std::uint16_t and float.
	template <class T>
	int Watershed(const TypedImage<T>* p_input, TypedImage<unsigned short>* p_labels);
}
