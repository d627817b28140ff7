/*
 * Tests a segment against each triangle of a mesh with the Möller-Trumbore method, after moving
 * the corners into the world. Hits are gathered as fractions along the segment, then sorted,
 * merged and turned into points, so the order of the triangles does not affect the order of the
 * result.
 */
#include "host/lib/MeshProcessing.h"

#include "host/lib/Mesh.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Kestrion::MeshProcessing::Geometry
{
	std::vector<Eigen::Vector3d> intersection(const Mesh& mesh, const Kestrion::Geometry::LineSegment& segment)
	{
		const Eigen::Vector3d origin = segment.start(), direction = segment.direction();
		// Written as a negated comparison so that a NaN length is rejected together with zero.
		if (!(direction.squaredNorm() > 0.0) || !direction.allFinite() || !origin.allFinite())
			return {};
		const Eigen::Matrix4d placement = mesh.matrix();
		const auto world = [&](const Eigen::Vector3d& p) -> Eigen::Vector3d { return (placement * p.homogeneous()).head<3>(); };
		// Barycentric tolerance: a ray through a shared edge hits both triangles.
		constexpr double slack = 1e-12;
		std::vector<double> hits;
		for (int t = 0; t < mesh.numTriangles(); ++t)
		{
			const Eigen::Vector3d a = world(mesh.corner(t, 0)), b = world(mesh.corner(t, 1)), c = world(mesh.corner(t, 2));
			const Eigen::Vector3d e1 = b - a, e2 = c - a;
			const Eigen::Vector3d p = direction.cross(e2);
			const double det = e1.dot(p);
			// A determinant near zero means the segment runs parallel to the triangle's plane or
			// the triangle has no area; dividing by it would be meaningless.
			if (std::abs(det) < 1e-300)
				continue;
			const double inv = 1.0 / det;
			const Eigen::Vector3d s = origin - a;
			const double u = s.dot(p) * inv;
			if (u < -slack || u > 1.0 + slack)
				continue;
			const Eigen::Vector3d q = s.cross(e1);
			const double v = direction.dot(q) * inv;
			if (v < -slack || u + v > 1.0 + slack)
				continue;
			const double along = e2.dot(q) * inv;
			// The limits 0 and 1 match the segment's ends only while `direction` spans start to
			// end without being normalised.
			if (along >= 0.0 && along <= 1.0)
				hits.push_back(along);
		}
		std::sort(hits.begin(), hits.end());
		std::vector<Eigen::Vector3d> points;
		// A fraction of the segment, not mm: on a 1000 mm segment, hits within 0.000001 mm merge.
		const double same = 1e-9;
		for (size_t i = 0; i < hits.size(); ++i)
			if (i == 0 || hits[i] - hits[i - 1] > same)
				points.push_back(origin + hits[i] * direction);
		return points;
	}
}
