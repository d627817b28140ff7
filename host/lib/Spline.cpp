/*
 * Evaluates a smooth curve through a list of 3D points, as a Catmull-Rom spline, and turns it into
 * a polyline. Each segment depends on its two end points and their outer neighbours; sample()
 * derives a step count from the chord lengths and calls evaluate() for each step.
 */
#include "host/lib/Spline.h"

#include <algorithm>
#include <cmath>

namespace Kestrion
{
	Spline::Spline(std::vector<Eigen::Vector3d> points)
		: m_points(std::move(points))
	{
	}

	Eigen::Vector3d Spline::evaluate(double t) const
	{
		const int n = static_cast<int>(m_points.size());
		if (n == 0)
			return Eigen::Vector3d::Zero();
		if (n == 1)
			return m_points.front();
		const double s = std::clamp(t, 0.0, 1.0) * (n - 1);
		// With 4 points, t = 0.5 gives s = 1.5, so k = 1 and u = 0.5. At t = 1 the limit n - 2
		// selects the last segment with u = 1 instead of reading past the end.
		const int k = std::min(static_cast<int>(std::floor(s)), n - 2);
		const double u = s - k;
		const Eigen::Vector3d& p1 = m_points[static_cast<size_t>(k)];
		const Eigen::Vector3d& p2 = m_points[static_cast<size_t>(k + 1)];
		// Beyond the ends the missing neighbour is mirrored, so the end tangent follows the segment.
		const Eigen::Vector3d p0 = k > 0 ? m_points[static_cast<size_t>(k - 1)] : Eigen::Vector3d(2.0 * p1 - p2);
		const Eigen::Vector3d p3 = k + 2 < n ? m_points[static_cast<size_t>(k + 2)] : Eigen::Vector3d(2.0 * p2 - p1);
		const double u2 = u * u, u3 = u2 * u;
		// Yields p1 at u = 0 and p2 at u = 1. The tangent at p1 is (p2 - p0) / 2, which the
		// preceding segment shares, so joints are smooth.
		return 0.5 * ((2.0 * p1) + (p2 - p0) * u + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * u2 + (3.0 * p1 - p0 - 3.0 * p2 + p3) * u3);
	}

	std::vector<Eigen::Vector3d> Spline::sample(double maxStep) const
	{
		const int n = static_cast<int>(m_points.size());
		if (n < 2)
			return m_points;
		double length = 0.0;
		for (int k = 1; k < n; ++k)
			length += (m_points[static_cast<size_t>(k)] - m_points[static_cast<size_t>(k - 1)]).norm();
		// The curve bends away from its chords by a bounded factor; a margin keeps steps short.
		const double step = maxStep > 0.0 ? maxStep : 1.0;
		// A chord length of 10 with step 1 gives 20 intervals, hence 21 points.
		const int count = std::clamp(static_cast<int>(std::ceil(2.0 * length / step)), n - 1, 1 << 20);
		std::vector<Eigen::Vector3d> out;
		out.reserve(static_cast<size_t>(count) + 1);
		for (int i = 0; i <= count; ++i)
			out.push_back(evaluate(double(i) / count));
		return out;
	}
}
