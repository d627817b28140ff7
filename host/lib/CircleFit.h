#pragma once
// Least-squares circle through points in space.
#include <Eigen/Core>

#include <vector>

namespace Kestrion::Geometry
{
	/// Fits a plane through the points (least squares), then a circle inside that plane (algebraic
	/// fit). Q is a rotation (det +1) with Q (p - centre) in the plane z = 0: row 0 points from the
	/// centre towards the first point, row 2 is the plane normal, oriented so that the points run
	/// counter-clockwise about it on the whole. With `residual` the root-mean-square distance of the
	/// points from the circle is written. Returns false for fewer than three points, non-finite
	/// points or points on one line; the outputs are then left unchanged. `unused` is kept for the
	/// host signature.
	bool fitCircle3D(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& centre, double& radius, Eigen::Matrix3d& Q, double* residual = nullptr, bool unused = false);
}
