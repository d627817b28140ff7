#pragma once
// Between world points (mm) and the detector images of a projection set: projection of points
// into one frame's image and backprojection of image points into rays from the source, for flat,
// cylindrical and fan-beam detectors.
//
// Both directions read the frame's geometry through GeometryUtils::matrixGlToImageTopLeft, so a
// set in the per-frame representation is projected with its own frame geometry; the legacy
// parameters (detector size, distances, fan-beam mode) take part only while the set uses the
// legacy geometry. For per-frame sets the detector width and source distance come from the frame
// matrix itself, and the cylinder radius defaults to the source-to-detector distance in both
// directions.
//
// 2D points are given or returned in the coordinate frame of ImageMath::CoordinateType; texture
// coordinates run from 0 to 1 across the frame image, x from the left edge and y from the top row.
// Failures give an empty list (no metadata, a frame outside the set or without readable geometry,
// an unknown curvature); rays that miss a curved detector give coordinates that are not numbers.
#include "host/lib/ImageMathTypes.h"
#include "host/lib/LineSegment.h"

#include <Eigen/Core>

#include <vector>

namespace Kestrion
{
	class SharedImage;
	class SharedImageSet;
}

namespace Kestrion::CT::Utils
{
	/// The image points of world points in frame `frame`, in input order.
	std::vector<Eigen::Vector2d> project(SharedImageSet& set, int frame, std::vector<Eigen::Vector3d> points, ImageMath::CoordinateType type);
	/// The rays (source side first) through image points of frame `frame`, in input order.
	std::vector<Geometry::LineSegment> backproject(const SharedImageSet& set, int frame, std::vector<Eigen::Vector2d> points, ImageMath::CoordinateType type);

	/// Texture coordinates (x, y, 0, 1) of a frame image to its image (mm, centred), world and
	/// pixel coordinates, and the inverses. The image plane is z = 0 of image coordinates.
	Eigen::Matrix4d textureToImageMatrix(const SharedImage& image);
	Eigen::Matrix4d textureToWorldMatrix(const SharedImage& image);
	Eigen::Matrix4d textureToPixelMatrix(const SharedImage& image);
}
