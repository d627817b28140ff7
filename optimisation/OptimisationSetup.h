#pragma once
// Pieces the reconstructing optimisations share: their sharpness metric and the coarse volume of
// their embedded reconstruction.
#include "host/lib/GlImageMetric.h"
#include "host/lib/ImageDescriptor.h"

#include <memory>

namespace Kestrion::CT::OptimisationSetup
{
	/// A sharpness metric with the given intensity bounds, border and threshold switch.
	std::unique_ptr<GlImageMetric> sharpnessMetric(double minIntensity, double maxIntensity, double border, bool thresholds);

	/// The descriptor on 128^3 voxels over the same extent, at the identity world matrix.
	ImageDescriptorWorld coarseVolume(ImageDescriptorWorld volume);
}
