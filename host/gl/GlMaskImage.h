#pragma once
// The mask image of a frame that lives on the GPU, made on the GPU through the mask's GL form (the
// GPU side of Mask::createExplicitMask).
#include <memory>

namespace Kestrion
{
	class GlMask;
	class SharedImage;

	/// An unsigned 8-bit image of the frame's size and placement holding the mask's membership at
	/// each position, asked with the frame's stored element values (its channels, the others 0), as
	/// Mask::createExplicitMask asks the CPU form. `keepCpuCopy` also brings the result to the CPU
	/// at once; otherwise it lives only on the GPU until first read there. Null (logged when the
	/// program does not build) when the frame has no current GPU copy; callers then use the CPU
	/// form. Needs the frame's GL context current.
	std::unique_ptr<SharedImage> createExplicitMaskGl(const GlMask& mask, const SharedImage& frame, bool keepCpuCopy = false);
}
