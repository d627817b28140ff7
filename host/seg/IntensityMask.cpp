#include "host/seg/IntensityMask.h"

#include "host/lib/SharedImage.h"

namespace Kestrion
{
	IntensityMask::IntensityMask(PixelType pixelType, double intensity)
		: m_pixelType(pixelType)
		, m_intensity(intensity)
	{
	}

	std::uint8_t IntensityMask::maskValue(const Eigen::Vector3i&, const float value[4]) const
	{
		if (!value)
			return 1;
		// Integer masks compare the value as the image stores it; floating-point ones as floats.
		if (m_pixelType == PixelType::Float || m_pixelType == PixelType::Double || m_pixelType == PixelType::HFloat)
			return value[0] != float(m_intensity) ? 1 : 0;
		return double(value[0]) != m_intensity ? 1 : 0;
	}

	bool IntensityMask::isCompatible(const SharedImage* frame) const { return frame && frame->descriptor().size() > 0; }

	std::unique_ptr<Mask> IntensityMask::resizedMask(const Eigen::Vector3i&) const { return std::make_unique<IntensityMask>(m_pixelType, m_intensity); }
}
