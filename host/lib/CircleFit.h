#pragma once
// Least-squares circle through points in space.
#include <Eigen/Core>

#include <vector>

namespace Kestrion::Geometry
{
	/// Geometric least-squares circle through 2D points: minimises the sum of squared differences
	/// between each point's distance from the centre and the radius. `centre` and `radius` give the
	/// start when `useStart` is set; otherwise an algebraic fit of the points starts the iteration.
	/// `fixCentre` keeps the centre (the radius becomes the mean distance), `fixRadius` keeps the
	/// radius. With `residual` the root-mean-square distance of the points from the circle is
	/// written. Returns false, leaving the outputs unchanged, for fewer points than free parameters
	/// (three, two with one of them kept, one with both), non-finite values or collinear points in
	/// an algebraic start; `unused` is kept for the host signature.
	bool fitCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius, bool useStart = false, bool fixCentre = false,
		bool fixRadius = false, double* residual = nullptr, bool unused = false);

	/// Least-squares cylinder through 3D points: minimises the squared differences between each
	/// point's distance from the axis and the radius. `centre` receives the point of the axis
	/// nearest to the points' mean, `rotation` a rotation whose third column is the unit axis (its
	/// sign chosen with a non-negative largest component), `residual` the root-mean-square
	/// distance of the points from the surface. Returns false, writing nothing, for fewer than
	/// five points, non-finite values or points that determine no cylinder.
	bool fitCylinder(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d* centre, double* radius, Eigen::Matrix3d* rotation, double* residual);

	/// Fits a plane through the points (least squares), then a circle inside that plane (algebraic
	/// fit). Q is a rotation (det +1) with Q (p - centre) in the plane z = 0: row 0 points from the
	/// centre towards the first point, row 2 is the plane normal, oriented so that the points run
	/// counter-clockwise about it on the whole. With `residual` the root-mean-square distance of the
	/// points from the circle is written. Returns false for fewer than three points, non-finite
	/// points or points on one line; the outputs are then left unchanged. `unused` is kept for the
	/// host signature.
	bool fitCircle3D(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& centre, double& radius, Eigen::Matrix3d& Q, double* residual = nullptr, bool unused = false);
}
