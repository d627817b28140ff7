#pragma once
// Epipolar lines between the shots of a cone-beam set: for an image point of one shot, the line
// on every other shot along which the same 3D point must appear, clipped to that shot's image.
// The initialisation strategies draw them to help placing a landmark on the remaining shots.
#include "host/lib/LineSegment.h"

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamGeometry;

	/// The lines, one per shot of `geometry` (n shots), of the point at texture coordinates `uv` of
	/// shot i, as segments in the world coordinates of each shot's image; empty for shot i itself,
	/// for a line that misses the image and for a shot without an image. Fan-beam geometries give
	/// the image row through the point.
	std::vector<std::optional<Geometry::LineSegment>> epipolarLines(const ConeBeamGeometry& geometry, const SharedImageSet& shots, int n, int i, const Eigen::Vector2d& uv);
}
