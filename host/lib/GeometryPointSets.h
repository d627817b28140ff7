#pragma once
// Evenly spread unit directions.
#include <Eigen/Core>

#include <vector>

namespace Kestrion::Geometry
{
	/// n unit vectors spread evenly over the sphere (a Fibonacci lattice: equal-area bands in z,
	/// successive points turned by the golden angle). Empty for n < 1.
	std::vector<Eigen::Vector3d> uniformDistributedPointsOnSphere(int n);
	/// n unit vectors in the plane at the angles 2 pi k / n, k = 0 … n - 1. Empty for n < 1.
	std::vector<Eigen::Vector2d> uniformDistributedPointsOnCircle(int n);
}
