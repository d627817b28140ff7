#include "optimisation/OptimisationSetup.h"

namespace Kestrion::CT::OptimisationSetup
{
	std::unique_ptr<GlImageMetric> sharpnessMetric(double minIntensity, double maxIntensity, double border, bool thresholds)
	{
		auto metric = std::make_unique<GlImageMetric>(GlImageMetric::Sharpness);
		metric->setSharpnessMinIntensity(minIntensity);
		metric->setSharpnessMaxIntensity(maxIntensity);
		metric->setSharpnessBorder(border);
		metric->useThresholds = thresholds;
		return metric;
	}

	ImageDescriptorWorld coarseVolume(ImageDescriptorWorld volume)
	{
		const Eigen::Vector3i dims = volume.descriptor.dimensions();
		for (int a = 0; a < 3; ++a)
			volume.descriptor.spacing[a] *= dims[a] / 128.0;
		volume.descriptor.width = volume.descriptor.height = volume.descriptor.slices = 128;
		volume.matrixToWorld = Eigen::Matrix4d::Identity();
		return volume;
	}
}
