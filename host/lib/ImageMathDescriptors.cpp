#include "host/lib/ImageMathDescriptors.h"

#include <algorithm>

namespace Kestrion::ImageMath::internal
{
	ImageDescriptor combineImageDescriptors(const std::vector<ImageDescriptor>& descriptors, bool stackChannels,
	                                        std::optional<PixelType> pixelType)
	{
		if (descriptors.empty())
			return ImageDescriptor(pixelType.value_or(PixelType::Double), 1, 1, 1, 1);
		auto primary = std::find_if(descriptors.begin(), descriptors.end(), [](const ImageDescriptor& d) { return d.size() > 1; });
		if (primary == descriptors.end())
			primary = std::find_if(descriptors.begin(), descriptors.end(), [](const ImageDescriptor& d) { return d.size() > 0; });
		if (primary == descriptors.end())
			primary = descriptors.begin();
		ImageDescriptor result = *primary;
		int channels = 0;
		for (const ImageDescriptor& d : descriptors)
			channels = stackChannels ? channels + d.channels : std::max(channels, d.channels);
		result.channels = channels;
		if (pixelType)
			result.pixelType = *pixelType;
		return result;
	}
}
