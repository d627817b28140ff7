#pragma once
// A smooth curve through a list of 3D points (world mm): a uniform Catmull-Rom spline that passes
// through every point in order, its end tangents taken from the first and last segment. One point
// gives that point, two the straight segment between them.
#include <Eigen/Core>

#include <vector>

namespace Kestrion
{
	class Spline
	{
	public:
		Spline() = default;
		explicit Spline(std::vector<Eigen::Vector3d> points);

		const std::vector<Eigen::Vector3d>& points() const { return m_points; }
		bool empty() const { return m_points.empty(); }

		/// The curve at t in [0, 1] (clamped): segment k of n - 1 covers [k / (n - 1), (k + 1) / (n - 1)].
		Eigen::Vector3d evaluate(double t) const;
		/// Points along the curve, first and last included, no two consecutive ones farther apart
		/// than about `maxStep` mm along the chords (at least one point per given point).
		std::vector<Eigen::Vector3d> sample(double maxStep) const;

	private:
		std::vector<Eigen::Vector3d> m_points;
	};
}
