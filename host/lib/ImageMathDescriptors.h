#pragma once
// Descriptor merging of the expression engine's inner nodes.
#include "host/lib/ImageDescriptor.h"

#include <optional>
#include <vector>

namespace Kestrion::ImageMath::internal
{
	/// The common descriptor of operand descriptors: the first operand that spans more than one
	/// pixel gives sizes, spacing, shift and scale (constants are 1 x 1 x 1 and variables 0 x 0 x 0,
	/// so they adopt the images' grid); with `stackChannels` the channel counts add up, otherwise the
	/// largest count wins. The pixel type is `pixelType` when given, else that of the chosen operand.
	/// Operands of different sizes are not rejected here: assignments check their image operands
	/// against the output before reading them.
	ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool stackChannels,
	                                        std::optional<PixelType> pixelType = std::nullopt);
}
