#include "host/lib/CroppingMask.h"

#include "host/lib/SharedImage.h"

namespace Kestrion
{
	CroppingMask::CroppingMask(const Eigen::Vector3i& size)
		: m_size(size.cwiseMax(0))
	{
	}

	void CroppingMask::setBorder(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
	{
		m_lower = lower.cwiseMax(0).cwiseMin(m_size);
		m_upper = upper.cwiseMax(0).cwiseMin(m_size - m_lower);
	}

	bool CroppingMask::inBox(const Eigen::Vector3i& position) const
	{
		return (position.array() >= m_lower.array()).all() && (position.array() < (m_size - m_upper).array()).all();
	}

	std::uint8_t CroppingMask::maskValue(const Eigen::Vector3i& position, const float*) const
	{
		const bool inImage = (position.array() >= 0).all() && (position.array() < m_size.array()).all();
		return inImage && inBox(position) != m_inverted ? 1 : 0;
	}

	bool CroppingMask::isCompatible(const SharedImage* frame) const { return frame && frame->descriptor().dimensions() == m_size; }
}
