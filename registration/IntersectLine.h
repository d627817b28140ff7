#pragma once
// Clipping of a 2D line to an image, for epipolar lines: the points where the homogeneous line
// (a, b, c), a x + b y + c = 0, crosses the border of the image rectangle, as (x, y, 1).
#include <Eigen/Core>

#include <array>
#include <optional>

namespace Kestrion::CT
{
	/// Two crossing points, in the order the borders are tried; empty slots when the line crosses
	/// fewer than two. A line through a corner crosses two borders there: a point is taken once
	/// only, so the two slots always hold distinct points.
	using LineIntersections = std::array<std::optional<Eigen::Vector3d>, 2>;

	/// Against [-width/2, width/2] x [-height/2, height/2]; borders x = w/2, x = -w/2, y = h/2,
	/// y = -h/2 in this order.
	LineIntersections intersectLine(const Eigen::Vector3d& line, double width, double height);
	/// Against the unit square [0, 1] x [0, 1]; borders x = 0, x = 1, y = 0, y = 1 in this order.
	LineIntersections intersectLine(const Eigen::Vector3d& line);
}
