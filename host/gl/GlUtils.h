#pragma once
// The normalised units of GPU images.
//
// Shaders see every integer texel as a normalised value in [0, 1]: stored = normalised * scale +
// shift, with the ranges of the table below (the full range of the element type mapped onto
// [0, 1]). Unsigned 8- and 16-bit images are UNORM textures, for which GL applies exactly this
// mapping. Signed 8- and 16-bit images are kept in 32-bit float textures holding the normalised
// value: GL's own SNORM rule (c / 127, with -128 and -127 both giving -1) would lose a value and
// disagree with the [0, 1] mapping used everywhere else, while a float holds (c + 128) / 255 and
// (c + 32768) / 65535 closely enough that every integer comes back exactly. Float and half images
// hold their values unchanged (shift 0, scale 1). 32-bit integer and double images never go to the
// GPU; their ranges are listed for callers that describe them anyway.
#include "host/lib/PixelType.h"

#include <string>

namespace Kestrion::GlUtils
{
	struct NormalizedRange
	{
		double shift = 0.0; ///< stored value of normalised 0
		double scale = 1.0; ///< stored difference between normalised 1 and 0
	};

	/// The mapping of one element type (shift 0, scale 1 for float, half, double and unknown codes).
	NormalizedRange normalizedRange(PixelType type);
	/// Stored element value of a normalised value: normalized * scale + shift.
	double normalizedToStorage(double normalized, PixelType type);
	/// Normalised value of a stored element value: (stored - shift) / scale.
	double storageToNormalized(double stored, PixelType type);

	/// GLSL declarations for compute passes over an image and its mask: samplers `image` (unit 0)
	/// and `mask` (unit 1), 2D or 3D, and the functions `vec4 fetchImage(ivec3 p)` and
	/// `float fetchMask(ivec3 p)` (the mask's first channel) at integer pixel positions.
	std::string imageAndMaskFetchSource(bool is3D);
}
