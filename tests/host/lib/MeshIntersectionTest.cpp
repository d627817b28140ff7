// Crossings of a segment with a surface mesh: a closed sphere crossed twice at the analytic points
// (within the polyhedron's deviation from the sphere), a segment ending inside the mesh, a crossing
// through a shared edge listed once, and the mesh's placement matrix.
#include "host/lib/Mesh.h"
#include "host/lib/MeshProcessing.h"

#include <gtest/gtest.h>

namespace Kestrion::Test
{
	using MeshProcessing::Geometry::intersection;

	namespace
	{
		/// The two triangles of the unit square in the plane z = 0, sharing the diagonal.
		Mesh square()
		{
			Mesh m;
			m.addVertex({0, 0, 0});
			m.addVertex({1, 0, 0});
			m.addVertex({1, 1, 0});
			m.addVertex({0, 1, 0});
			m.addTriangle(0, 1, 2);
			m.addTriangle(0, 2, 3);
			return m;
		}
	}

	TEST(MeshIntersection, SphereCrossedTwiceInOrder)
	{
		const Mesh sphere = Mesh::icosphere(Eigen::Vector3d(10, 0, 0), 5.0, 4);
		const Geometry::LineSegment ray({-100, 0.5, 0.3}, {100, 0.5, 0.3});
		const auto points = intersection(sphere, ray);
		ASSERT_EQ(points.size(), 2u);
		const double half = std::sqrt(25.0 - 0.25 - 0.09);
		EXPECT_NEAR(points[0].x(), 10.0 - half, 0.05);
		EXPECT_NEAR(points[1].x(), 10.0 + half, 0.05);
		EXPECT_NEAR(points[0].y(), 0.5, 1e-12);

		// Ending inside: one crossing; a reversed segment lists it from its own start.
		EXPECT_EQ(intersection(sphere, Geometry::LineSegment({-100, 0.5, 0.3}, {10, 0.5, 0.3})).size(), 1u);
		const auto back = intersection(sphere, Geometry::LineSegment({100, 0.5, 0.3}, {-100, 0.5, 0.3}));
		ASSERT_EQ(back.size(), 2u);
		EXPECT_GT(back[0].x(), back[1].x());
		EXPECT_TRUE(intersection(sphere, Geometry::LineSegment({-100, 20, 0}, {100, 20, 0})).empty());
		EXPECT_TRUE(intersection(sphere, Geometry::LineSegment({10, 0, 0}, {10, 0, 0})).empty()) << "a degenerate segment";
	}

	TEST(MeshIntersection, SharedEdgeOnceAndPlacement)
	{
		Mesh m = square();
		const auto diagonal = intersection(m, Geometry::LineSegment({0.5, 0.5, -1}, {0.5, 0.5, 1}));
		ASSERT_EQ(diagonal.size(), 1u);
		EXPECT_TRUE(diagonal[0].isApprox(Eigen::Vector3d(0.5, 0.5, 0)));

		Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
		moved(2, 3) = 5.0;
		m.setMatrixToWorld(moved);
		const auto placed = intersection(m, Geometry::LineSegment({0.25, 0.75, -10}, {0.25, 0.75, 10}));
		ASSERT_EQ(placed.size(), 1u);
		EXPECT_NEAR(placed[0].z(), 5.0, 1e-12);
	}
}
