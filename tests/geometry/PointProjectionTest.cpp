// Projection of world points into frame images and backprojection of image points into rays, on
// flat, cylindrical and fan-beam detectors, for legacy and per-frame sets.
#include "data/DetectorPropertiesDataComponent.h"
#include "data/PerFrameGeometry.h"
#include "geometry/PointProjection.h"
#include "host/core/LogCapture.h"
#include "tests/data/ConeBeamMetadataTestSets.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	// Valid frame indices run from 0 to 11, so 12 itself serves as the first index past the end in
	// the failure test.
	constexpr int kProjectionFrames = 12;

	double distanceToLine(const Geometry::LineSegment& s, const Eigen::Vector3d& X)
	{
		// Subtracting the part of X - start that runs along d leaves the perpendicular offset. The
		// segment counts as an infinite line, so a point beyond the detector end still has
		// distance 0 if the ray's extension meets it.
		const Eigen::Vector3d d = s.direction().normalized();
		return (X - s.start() - (X - s.start()).dot(d) * d).norm();
	}

	/// A legacy set of the circular C-arm, optionally switched to per-frame geometry afterwards and
	/// then given another legacy geometry, so that only the per-frame records describe its frames.
	std::unique_ptr<SharedImageSet> makeSet(bool perFrame)
	{
		auto set = TestSets::projectionSet(kProjectionFrames);
		auto* metadata = ConeBeamMetadata::get(*set);
		metadata->geometry() = TestSets::circularGeometry();
		metadata->geometry().detOffsetX = 7;
		metadata->geometry().angleTilt = 4;
		if (perFrame)
		{
			// The records must be derived before the legacy geometry is replaced below. In the
			// reverse order they would describe the replacement, and a lookup that wrongly read
			// the legacy parameters would go unnoticed.
			metadata->syncToModernGeometry();
			// This geometry also lacks the detector offset of 7 and the tilt of 4, so it differs
			// from the records in four parameters.
			ConeBeamGeometry other = TestSets::circularGeometry();
			other.sourceDetDistance = 1400;
			other.angleStart = 55;
			metadata->geometry() = other;
		}
		return set;
	}

	// Gives each frame its own offset and radius, so a lookup with the wrong frame index changes
	// the result. Frame 0 gets offset -2.0 and radius 900, frame 3 gets -0.5 and 930, frame 11
	// gets 3.5 and 1010.
	void makeCylindrical(SharedImageSet& set)
	{
		auto& detector = DetectorPropertiesDataComponent::getOrCreate(set);
		detector.p_curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
		std::vector<Eigen::Vector2d> offsets;
		std::vector<float> radii;
		for (int i = 0; i < kProjectionFrames; ++i)
		{
			offsets.emplace_back(0.5 * i - 2.0, 0.0);
			radii.push_back(900.0f + 10.0f * static_cast<float>(i));
		}
		detector.p_curvedOffsets.setValue(offsets);
		detector.p_radius.setValue(std::optional<std::vector<float>>(radii));
	}

	// One combination of geometry source, detector shape and coordinate type. The type is used
	// both for projecting and for backprojecting, so the round trip closes whatever its units are.
	struct RoundTripCase
	{
		const char* what;
		bool perFrame;
		bool cylindrical;
		ImageMath::CoordinateType type;
	};

	const RoundTripCase kRoundTrips[] = {
		{"legacy flat, texture", false, false, ImageMath::TextureCoordinates},
		{"legacy flat, pixel", false, false, ImageMath::PixelCoordinates},
		{"legacy flat, image", false, false, ImageMath::ImageCoordinates},
		{"legacy flat, world", false, false, ImageMath::WorldCoordinates},
		{"legacy cylindrical, texture", false, true, ImageMath::TextureCoordinates},
		{"legacy cylindrical, pixel", false, true, ImageMath::PixelCoordinates},
		{"per-frame flat, texture", true, false, ImageMath::TextureCoordinates},
		{"per-frame flat, pixel", true, false, ImageMath::PixelCoordinates},
		{"per-frame cylindrical, texture", true, true, ImageMath::TextureCoordinates},
		{"per-frame cylindrical, image", true, true, ImageMath::ImageCoordinates},
	};
}

// Projects world points to the image and sends the results back as rays. A ray cannot recover the
// depth of its point, so the check is that the point lies on the ray's line, not that it equals an
// end of it.
TEST(PointProjection, BackprojectedRaysPassThroughTheProjectedPoints)
{
	const auto points = TestSets::worldPoints(100);
	for (const auto& c : kRoundTrips)
	{
		SCOPED_TRACE(c.what);
		auto set = makeSet(c.perFrame);
		if (c.cylindrical)
			makeCylindrical(*set);
		// The first, an inner and the last frame, which have different offsets and radii on the
		// cylinder.
		for (int frame : {0, 5, 11})
		{
			const auto image = Utils::project(*set, frame, points, c.type);
			// Fatal, because the loop below indexes image-derived rays by the point's index.
			ASSERT_EQ(image.size(), points.size());
			const auto rays = Utils::backproject(*set, frame, image, c.type);
			ASSERT_EQ(rays.size(), points.size());
			const Eigen::Vector3d source = GeometryUtils::sourcePositionWorld(*set, frame);
			for (size_t k = 0; k < points.size(); ++k)
			{
				EXPECT_LT(distanceToLine(rays[k], points[k]), 1e-6) << "frame " << frame << " point " << k;
				// The ray's start is compared with the source only for per-frame sets whose source
				// position is finite; the distance check above holds for all cases.
				if (!c.perFrame || !source.allFinite())
					continue;
				EXPECT_LT((rays[k].start() - source).norm(), 1e-6);
			}
		}
	}
}

// Compares project() with a hand-written pinhole projection for each frame of a set with two
// contradicting geometries.
TEST(PointProjection, PerFrameSetsAreProjectedWithTheirOwnGeometry)
{
	// The set's legacy parameters describe another acquisition; the pixel camera of each frame's
	// record is the reference.
	auto set = makeSet(true);
	const auto points = TestSets::worldPoints(20);
	for (int frame = 0; frame < kProjectionFrames; ++frame)
	{
		const GeometryUtils::Matrix34d camera = GeometryUtils::matrixOpenCVToPixel(*set, frame);
		const auto pixels = Utils::project(*set, frame, points, ImageMath::PixelCoordinates);
		ASSERT_EQ(pixels.size(), points.size());
		for (size_t k = 0; k < points.size(); ++k)
		{
			// The 3x4 camera gives homogeneous pixel coordinates, and dividing by the third
			// component yields the pixel position.
			const Eigen::Vector3d h = camera * points[k].homogeneous();
			EXPECT_NEAR(pixels[k].x(), h.x() / h.z(), 1e-6);
			EXPECT_NEAR(pixels[k].y(), h.y() / h.z(), 1e-6);
		}
	}
}

// Checks the curved detector in two steps: its centre must coincide with the flat detector's
// centre, and points spread over the image must then keep the distance of one radius from the
// cylinder axis.
TEST(PointProjection, CylinderCentreAndSurface)
{
	auto set = makeSet(false);
	// Drops the detector offset and tilt that makeSet() put in.
	ConeBeamMetadata::get(*set)->geometry() = TestSets::circularGeometry();
	makeCylindrical(*set);
	auto& detector = DetectorPropertiesDataComponent::getOrCreate(*set);
	// Removes the per-frame offsets but leaves the radii. Frame 3 would otherwise have an offset
	// of -0.5.
	detector.p_curvedOffsets.setValue(std::vector<Eigen::Vector2d>{});

	const int frame = 3;
	// The radius makeCylindrical() gives frame 3: 900 + 10 * 3.
	const double radius = 930.0;
	// The curvature is still cylindrical here, so this ray belongs to the curved detector, while
	// the one in centre is computed after the switch to flat.
	const auto flat = Utils::backproject(*set, frame, {{0.5, 0.5}}, ImageMath::TextureCoordinates);
	DetectorPropertiesDataComponent::getOrCreate(*set).p_curvature.setValue(DetectorPropertiesDataComponent::FLAT);
	const auto centre = Utils::backproject(*set, frame, {{0.5, 0.5}}, ImageMath::TextureCoordinates);
	// Switched back because the rows and surface points below must come from the curved detector.
	DetectorPropertiesDataComponent::getOrCreate(*set).p_curvature.setValue(DetectorPropertiesDataComponent::CYLINDRICAL);
	ASSERT_EQ(flat.size(), 1u);
	EXPECT_LT((flat[0].end() - centre[0].end()).norm(), 1e-9);

	// Every detector point lies on the cylinder of that radius whose axis passes the source side
	// of the detector centre, parallel to the image columns' direction of travel (the rows).
	const Eigen::Vector3d n = (centre[0].end() - centre[0].start()).normalized();
	// One radius back from the detector centre along the central ray, towards its start.
	const Eigen::Vector3d axisPoint = centre[0].end() - radius * n;
	// Both points share the column u = 0.5, so the line between their detector positions runs
	// parallel to the cylinder axis.
	const auto rows = Utils::backproject(*set, frame, {{0.5, 0.1}, {0.5, 0.9}}, ImageMath::TextureCoordinates);
	const Eigen::Vector3d axis = (rows[1].end() - rows[0].end()).normalized();
	for (double u : {0.0, 0.2, 0.7, 1.0})
		for (double v : {0.1, 0.5, 0.8})
		{
			const auto ray = Utils::backproject(*set, frame, {{u, v}}, ImageMath::TextureCoordinates);
			// Taking away the part along the axis leaves the radial distance, so the height v of
			// the point does not matter. The values u = 0 and u = 1 test the image edges, where
			// the curve departs furthest from the flat detector.
			const Eigen::Vector3d r = ray[0].end() - axisPoint;
			EXPECT_NEAR((r - r.dot(axis) * axis).norm(), radius, 1e-6) << u << " " << v;
		}
}

// Rebuilds source and detector points from the inverse image matrix and compares the fan rays with
// them, then checks that a step along v shifts a ray in parallel.
TEST(PointProjection, FanBeamMiddleRowRunsFromTheSourceToItsColumn)
{
	auto set = makeSet(false);
	ConeBeamMetadata::get(*set)->geometry().useFanBeam = true;
	const int frame = 2;
	const Eigen::Matrix4d inverse = GeometryUtils::matrixGlToImageTopLeft(*set, frame).inverse();
	// At the projection centre x, y and w all vanish, so the inverse image of (0, 0, 1, 0) is the
	// source up to scale. Dividing by its w removes the scale.
	const Eigen::Vector4d s = inverse * Eigen::Vector4d(0, 0, 1, 0);
	const Eigen::Vector3d source = s.head<3>() / s.w();
	const double sdd = 1000.0;
	for (double u : {0.1, 0.5, 0.85})
	{
		const auto ray = Utils::backproject(*set, frame, {{u, 0.5}}, ImageMath::TextureCoordinates);
		ASSERT_EQ(ray.size(), 1u);
		EXPECT_LT((ray[0].start() - source).norm(), 1e-9);
		// Texture u in 0..1 becomes 2u - 1 in -1..1, so 0.85 maps to 0.7, and y = 0 is the middle
		// row.
		const Eigen::Vector4d f = inverse * Eigen::Vector4d(2 * u - 1, 0, 1, 1);
		const Eigen::Vector3d onDetector = f.head<3>() / f.w();
		// The column's point on the middle row lies on the ray, which ends on the detector.
		EXPECT_LT(distanceToLine(ray[0], onDetector), 1e-6);
		// The matrix's last row yields w, which is constant on planes parallel to the detector, so
		// its first three entries are normal to the detector.
		const Eigen::Vector3d normal = GeometryUtils::matrixGlToImageTopLeft(*set, frame).block<1, 3>(3, 0).transpose().normalized();
		// Measured along the normal because an oblique ray is longer than the source-detector
		// distance. The absolute value makes the sign of the normal irrelevant.
		EXPECT_NEAR(std::abs((ray[0].end() - source).dot(normal)), sdd, 1e-6);
	}
	// A point above the middle row moves the whole ray along the rows, unmagnified.
	const auto low = Utils::backproject(*set, frame, {{0.3, 0.5}}, ImageMath::TextureCoordinates);
	// A step from v = 0.5 to 0.75 is a quarter of the height 200, so start and end both move by
	// 50. In a cone beam the start would stay at the source.
	const auto high = Utils::backproject(*set, frame, {{0.3, 0.75}}, ImageMath::TextureCoordinates);
	EXPECT_NEAR((high[0].start() - low[0].start()).norm(), 0.25 * 200.0, 1e-9);
	EXPECT_NEAR((high[0].end() - low[0].end()).norm(), 0.25 * 200.0, 1e-9);
}

TEST(PointProjection, FanFlatRowsUseTheFrameHeight)
{
	// A per-frame set whose frame 4 has a taller image: its rows spread over its own height.
	auto set = makeSet(true);
	DetectorPropertiesDataComponent::getOrCreate(*set).p_curvature.setValue(DetectorPropertiesDataComponent::FANFLAT);
	ImageDescriptor d = set->get(4)->descriptor();
	// The expected height of 320 at spacing 8 corresponds to 40 rows, and the same 40 rows at
	// spacing 5 give the 200 expected for frame 3.
	d.spacing.y() = 8.0;
	set->get(4)->setDescriptor(d);
	for (const auto& [frame, height] : {std::pair{3, 200.0}, std::pair{4, 320.0}})
	{
		const auto rays = Utils::backproject(*set, frame, {{0.3, 0.5}, {0.3, 0.75}}, ImageMath::TextureCoordinates);
		ASSERT_EQ(rays.size(), 2u);
		// A quarter of the height is 50 for frame 3 and 80 for frame 4, so using one shared height
		// for the set would fail for one of them.
		EXPECT_NEAR((rays[1].start() - rays[0].start()).norm(), 0.25 * height, 1e-9) << frame;
		EXPECT_NEAR((rays[1].end() - rays[0].end()).norm(), 0.25 * height, 1e-9) << frame;
	}
}

TEST(PointProjection, FailuresGiveEmptyLists)
{
	Log::Capture log;
	auto set = makeSet(false);
	const std::vector<Eigen::Vector3d> points = {{0, 0, 0}};
	EXPECT_TRUE(Utils::project(*set, 0, {}, ImageMath::TextureCoordinates).empty());
	EXPECT_TRUE(Utils::backproject(*set, 0, {}, ImageMath::TextureCoordinates).empty());
	// The frame index is one past the end here and one before the start in the next check.
	EXPECT_TRUE(Utils::project(*set, kProjectionFrames, points, ImageMath::TextureCoordinates).empty());
	EXPECT_TRUE(Utils::backproject(*set, -1, {{0.5, 0.5}}, ImageMath::TextureCoordinates).empty());

	DetectorPropertiesDataComponent::getOrCreate(*set).p_curvature.setValue(static_cast<DetectorPropertiesDataComponent::Curvature>(7));
	// The two directions differ for an unknown curvature: projection returns nothing, while
	// backprojection falls back to the flat detector.
	EXPECT_TRUE(Utils::project(*set, 0, points, ImageMath::TextureCoordinates).empty());
	EXPECT_EQ(Utils::backproject(*set, 0, {{0.5, 0.5}}, ImageMath::TextureCoordinates).size(), 1u) << "unknown curvatures backproject as flat";

	SharedImageSet plain(TestSupport::makeImage<float>(8, 8));
	EXPECT_TRUE(Utils::project(plain, 0, points, ImageMath::TextureCoordinates).empty());
	EXPECT_TRUE(Utils::backproject(plain, 0, {{0.5, 0.5}}, ImageMath::TextureCoordinates).empty());

	// A per-frame set whose frame lost its geometry components.
	auto perFrame = makeSet(true);
	// The set still holds its legacy geometry, yet frame 1 must give nothing instead of falling
	// back to it. Frame 2 keeps its components and still projects, so the failure is confined to
	// one frame.
	perFrame->mutableComponents(1).clear();
	EXPECT_TRUE(Utils::project(*perFrame, 1, points, ImageMath::TextureCoordinates).empty());
	EXPECT_TRUE(Utils::backproject(*perFrame, 1, {{0.5, 0.5}}, ImageMath::TextureCoordinates).empty());
	EXPECT_EQ(Utils::project(*perFrame, 2, points, ImageMath::TextureCoordinates).size(), 1u);
}
