#pragma once
// A mask that leaves out the pixels of one intensity: a pixel belongs to it unless its first
// channel equals the intensity (compared in the element type the mask was made for, so that a
// float mask for 0.0 leaves out exactly the pixels that hold 0 as a float).
#include "host/lib/Mask.h"
#include "host/lib/PixelType.h"

namespace Kestrion
{
	class IntensityMask : public Mask
	{
	public:
		IntensityMask(PixelType pixelType, double intensity);

		std::uint8_t maskValue(const Eigen::Vector3i& position, const float value[4]) const override;
		bool requiresPixelValue() const override { return true; }
		/// Any frame with contents: the mask depends on values only.
		bool isCompatible(const SharedImage* frame) const override;
		std::unique_ptr<Mask> resizedMask(const Eigen::Vector3i&) const override;

		PixelType pixelType() const { return m_pixelType; }
		double intensity() const { return m_intensity; }

	private:
		PixelType m_pixelType;
		double m_intensity;
	};
}
