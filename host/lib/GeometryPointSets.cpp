#include "host/lib/GeometryPointSets.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Kestrion::Geometry
{
	std::vector<Eigen::Vector3d> uniformDistributedPointsOnSphere(int n)
	{
		std::vector<Eigen::Vector3d> points;
		if (n < 1)
			return points;
		points.reserve(size_t(n));
		const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
		for (int k = 0; k < n; ++k)
		{
			const double z = 1.0 - (2.0 * k + 1.0) / n;
			const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
			const double a = golden * k;
			points.emplace_back(r * std::cos(a), r * std::sin(a), z);
		}
		return points;
	}

	std::vector<Eigen::Vector2d> uniformDistributedPointsOnCircle(int n)
	{
		std::vector<Eigen::Vector2d> points;
		if (n < 1)
			return points;
		points.reserve(size_t(n));
		for (int k = 0; k < n; ++k)
		{
			const double a = 2.0 * std::numbers::pi * k / n;
			points.emplace_back(std::cos(a), std::sin(a));
		}
		return points;
	}
}
