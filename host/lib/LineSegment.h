#pragma once
// A straight segment between two points, kept in order.
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <variant>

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

		/// Nothing, a point or a segment: what joins two lines at their closest approach.
		using Connection = std::variant<std::monostate, Eigen::Vector3d, LineSegment>;

		/// The shortest connection between the infinite lines through this segment and `other`:
		/// nothing when they are parallel (or either is a point), the meeting point when they meet
		/// (closer than 1e-9 of their size), otherwise the segment from this line to the other.
		Connection shortestConnectingLine(const LineSegment& other) const
		{
			const Eigen::Vector3d d1 = direction(), d2 = other.direction(), r = m_start - other.m_start;
			const double a = d1.squaredNorm(), e = d2.squaredNorm(), b = d1.dot(d2);
			const double denominator = a * e - b * b;
			if (!(a > 0.0) || !(e > 0.0) || !(denominator > 1e-14 * a * e))
				return std::monostate{};
			const double c = d1.dot(r), f = d2.dot(r);
			const Eigen::Vector3d p = pointAt((b * f - c * e) / denominator);
			const Eigen::Vector3d q = other.pointAt((a * f - b * c) / denominator);
			const double scale = std::max({1.0, m_start.norm(), m_end.norm(), other.m_start.norm(), other.m_end.norm()});
			if ((p - q).norm() <= 1e-9 * scale)
				return Eigen::Vector3d(0.5 * (p + q));
			return LineSegment(p, q);
		}

	private:
		Eigen::Vector3d m_start = Eigen::Vector3d::Zero();
		Eigen::Vector3d m_end = Eigen::Vector3d::Zero();
	};
}
