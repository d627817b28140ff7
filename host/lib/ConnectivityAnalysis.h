#pragma once
// Connected-component labelling of 2D images.
//
// The image is read as a single-channel 2D plane: pixel (x, y) is element channels * (x + width * y)
// of the image (channel 0 of the first slice). Labels are written as width * height consecutive
// elements, pixel (x, y) at x + width * y.
//
// Rules of this host:
// - Foreground pixels are those equal to `p_foreground`; components join over the 4 edge
//   neighbours (connectivity 4) or over edges and corners (connectivity 8).
// - `p_minComponentSize` > 0 drops components of fewer pixels; `p_maxComponents` > 0 keeps only that
//   many of the largest remaining components (equal sizes: the one met first in row-major order
//   wins). Zero or negative values keep everything.
// - Kept components are labelled 1 to K in the row-major order of their first pixel; every other
//   pixel gets 0. The result is K.
// - The result is -1, and the label image is left untouched, for a connectivity other than 4 or 8,
//   a label image with fewer than width * height elements, or more components than the label type
//   can number (65535).
#include "host/lib/MemImage.h"

namespace Kestrion::ConnectivityAnalysis
{
	/// Instantiated for std::uint8_t, std::uint16_t and float.
	template <class T>
	int computeConnectedComponents(const TypedImage<T>& p_image, TypedImage<unsigned short>& p_labels, int p_connectivity,
		int p_minComponentSize, int p_maxComponents, T p_foreground);
}
