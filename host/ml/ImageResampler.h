#pragma once
// Resamples the images of a set onto new grids: image i of the result has the layout and placement
// of target descriptor i (one descriptor serves every image), the channels of source image i and
// the pixel type the descriptor names. Each output voxel takes the trilinear interpolation of the
// source at the voxel centre's world position; source voxels beyond the image count as 0, so the
// result is 0 wherever the target lies outside the source. Intensities are compared in original
// units (the descriptors' shift and scale are applied on both sides). With `nearest` the nearest
// source voxel is taken instead of the interpolation (for label maps).
//
// Null for a set without images, a descriptor count that is neither 1 nor the image count, an
// invalid descriptor or a source image without contents.
#include "host/lib/ImageDescriptor.h"

#include <memory>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::ML
{
	class ImageResampler
	{
	public:
		ImageResampler() = default;
		std::unique_ptr<SharedImageSet> resample(const SharedImageSet& set, const std::vector<ImageDescriptorWorld>& descriptors, bool nearest) const;
	};
}
