#include "registration/IntersectLine.h"

#include <Eigen/Geometry>

#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		LineIntersections clip(const Eigen::Vector3d& line, const std::array<Eigen::Vector3d, 4>& borders, const Eigen::Vector2d& low, const Eigen::Vector2d& high)
		{
			LineIntersections out;
			// Points closer than this are one point (a corner reached from two borders).
			const double same = 1e-9 * std::max(1.0, (high - low).norm());
			int filled = 0;
			for (const Eigen::Vector3d& border : borders)
			{
				if (filled == 2)
					break;
				const Eigen::Vector3d h = line.cross(border);
				if (h.z() == 0.0)
					continue;
				const Eigen::Vector3d q = h / h.z();
				if (!(q.x() >= low.x() && q.x() <= high.x() && q.y() >= low.y() && q.y() <= high.y()))
					continue;
				if (filled == 1 && (q - *out[0]).norm() <= same)
					continue;
				out[size_t(filled++)] = q;
			}
			return out;
		}
	}

	LineIntersections intersectLine(const Eigen::Vector3d& line, double width, double height)
	{
		const double w = 0.5 * width, h = 0.5 * height;
		return clip(line, {Eigen::Vector3d(1, 0, -w), Eigen::Vector3d(1, 0, w), Eigen::Vector3d(0, 1, -h), Eigen::Vector3d(0, 1, h)}, {-w, -h}, {w, h});
	}

	LineIntersections intersectLine(const Eigen::Vector3d& line)
	{
		return clip(line, {Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(1, 0, -1), Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(0, 1, -1)}, {0.0, 0.0}, {1.0, 1.0});
	}
}
