#pragma once
// Pixel masks: given a pixel position (and, for masks that need it, the pixel's value) a mask
// answers whether the pixel belongs to it (0: no; any other value: yes, possibly weighted).
#include "host/core/Configurable.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>

namespace Kestrion
{
	class SharedImage;
	class ExplicitMask;
	class GlMask;

	class Mask : public Configurable
	{
	public:
		~Mask() override = default;

		/// Membership of the pixel at `position`; `value` holds up to four channel values of the
		/// pixel (read only by masks whose requiresPixelValue() is true).
		virtual std::uint8_t maskValue(const Eigen::Vector3i& position, const float value[4]) const = 0;
		/// Whether callers must pass the pixel's value to maskValue.
		virtual bool requiresPixelValue() const = 0;
		/// Whether the mask can be applied to the frame.
		virtual bool isCompatible(const SharedImage* frame) const = 0;
		/// The mask evaluated for every pixel of the frame (values read from the frame when
		/// needed); null when the mask is not compatible with the frame or the frame has no contents.
		virtual std::unique_ptr<ExplicitMask> createExplicitMask(const SharedImage& frame) const;
		/// The mask for a frame of another size; null when the mask cannot be resized.
		virtual std::unique_ptr<Mask> resizedMask(const Eigen::Vector3i& size) const { return nullptr; }
		/// The GL form of the mask; null for masks that only work on the CPU.
		virtual const GlMask* glMask() const { return nullptr; }
	};
}
