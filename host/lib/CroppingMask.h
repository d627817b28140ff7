#pragma once
// A mask that crops an image to a box: a border of `lower` pixels before the box and `upper`
// pixels after it is cut off along each axis, and the pixels of the box belong to the mask (value
// 1). With the inversion switch the box is cut out instead, and only the border belongs to the
// mask. Positions outside the image never belong to it.
//
// Borders are counted in pixels and clamped so that they are never negative and never overlap:
// a lower border beyond the image leaves an empty box, and the upper border takes what the lower
// one leaves.
#include "host/lib/Mask.h"

namespace Kestrion
{
	class CroppingMask : public Mask
	{
	public:
		/// A mask for images of `size` pixels with no border (every pixel belongs to it).
		explicit CroppingMask(const Eigen::Vector3i& size);

		std::uint8_t maskValue(const Eigen::Vector3i& position, const float value[4] = nullptr) const override;
		bool requiresPixelValue() const override { return false; }
		/// True for frames of the mask's width, height and slices.
		bool isCompatible(const SharedImage* frame) const override;

		const Eigen::Vector3i& size() const { return m_size; }
		void setBorder(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
		const Eigen::Vector3i& borderLower() const { return m_lower; }
		const Eigen::Vector3i& borderUpper() const { return m_upper; }
		void setInverted(bool inverted) { m_inverted = inverted; }
		bool inverted() const { return m_inverted; }

		/// Whether `position` lies in the box (inside the borders).
		bool inBox(const Eigen::Vector3i& position) const;

	private:
		Eigen::Vector3i m_size;
		Eigen::Vector3i m_lower = Eigen::Vector3i::Zero();
		Eigen::Vector3i m_upper = Eigen::Vector3i::Zero();
		bool m_inverted = false;
	};
}
