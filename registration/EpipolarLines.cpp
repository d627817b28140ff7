#include "registration/EpipolarLines.h"

#include "data/ConeBeamGeometry.h"
#include "geometry/PointProjection.h"
#include "host/lib/ProjectiveGeometry.h"
#include "host/lib/SharedImageSet.h"
#include "registration/IntersectLine.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace Kestrion::CT
{
	std::vector<std::optional<Geometry::LineSegment>> epipolarLines(const ConeBeamGeometry& g, const SharedImageSet& shots, int n, int i, const Eigen::Vector2d& uv)
	{
		std::vector<std::optional<Geometry::LineSegment>> lines(static_cast<size_t>(std::max(n, 0)));
		if (i < 0 || i >= n)
			return lines;
		// With a 1 x 1 image the camera's image coordinates run from -0.5 to 0.5: texture minus 0.5.
		const Eigen::Vector3d x(uv.x() - 0.5, uv.y() - 0.5, 1.0);
		std::vector<Eigen::Matrix3d> K(lines.size()), R(lines.size());
		std::vector<Eigen::Vector3d> t(lines.size());
		for (int k = 0; k < n; ++k)
			ProjectiveGeometry::decomposeProjectionMatrix(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(k, n), 1, 1), K[size_t(k)], R[size_t(k)], t[size_t(k)], true);
		for (int k = 0; k < n; ++k)
		{
			const SharedImage* other = shots.get(k);
			if (k == i || !other)
				continue;
			const Eigen::Matrix3d rRel = R[size_t(k)] * R[size_t(i)].transpose();
			const Eigen::Vector3d tRel = t[size_t(k)] - rRel * t[size_t(i)];
			const Eigen::Matrix3d h = K[size_t(k)] * rRel * K[size_t(i)].inverse();
			const Eigen::Vector3d e = K[size_t(k)] * tRel;
			Eigen::Matrix3d ex;
			ex << 0, -e.z(), e.y(), e.z(), 0, -e.x(), -e.y(), e.x(), 0;
			Eigen::Vector3d l = ex * h * x;
			// Fan-beam shots share the row height: the line is the image row through the point.
			if (g.useFanBeam)
				l = Eigen::Vector3d(0.0, 1.0, -x.y());
			const LineIntersections q = intersectLine(l, 1.0, 1.0);
			if (!q[0] || !q[1])
				continue;
			// Depth 0 of this 2D texture matrix is the image plane (z = 0 of image coordinates, the
			// pixel centres); the host's 3D texture matrix of the descriptor puts that plane at 0.5.
			const Eigen::Matrix4d toWorld = Utils::textureToWorldMatrix(*other);
			const Eigen::Vector3d w0 = (toWorld * Eigen::Vector4d(q[0]->x() + 0.5, q[0]->y() + 0.5, 0.0, 1.0)).head<3>();
			const Eigen::Vector3d w1 = (toWorld * Eigen::Vector4d(q[1]->x() + 0.5, q[1]->y() + 0.5, 0.0, 1.0)).head<3>();
			lines[size_t(k)] = Geometry::LineSegment(w0, w1);
		}
		return lines;
	}
}
