#pragma once
// A straight segment between two points, kept in order.
#include <Eigen/Core>

namespace Kestrion::Geometry
{
	class LineSegment
	{
	public:
		LineSegment() = default;
		LineSegment(const Eigen::Vector3d& start, const Eigen::Vector3d& end)
			: m_start(start)
			, m_end(end)
		{
		}

		const Eigen::Vector3d& start() const { return m_start; }
		const Eigen::Vector3d& end() const { return m_end; }
		Eigen::Vector3d direction() const { return m_end - m_start; }
		double length() const { return direction().norm(); }
		/// The point at parameter s: the start for 0, the end for 1.
		Eigen::Vector3d pointAt(double s) const { return m_start + s * direction(); }

	private:
		Eigen::Vector3d m_start = Eigen::Vector3d::Zero();
		Eigen::Vector3d m_end = Eigen::Vector3d::Zero();
	};
}
