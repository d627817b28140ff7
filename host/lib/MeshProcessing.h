#pragma once
// Geometric queries on surface meshes.
#include "host/lib/LineSegment.h"

#include <Eigen/Core>

#include <vector>

namespace Kestrion
{
	class Mesh;
}

namespace Kestrion::MeshProcessing::Geometry
{
	/// The points where the segment crosses the mesh's triangles (the mesh placed in the world by
	/// its matrix), ordered from the segment's start to its end. A crossing through an edge or a
	/// corner shared by several triangles is listed once. A degenerate segment crosses nothing.
	std::vector<Eigen::Vector3d> intersection(const Mesh& mesh, const Kestrion::Geometry::LineSegment& segment);
}
