/*
 * Checks the device parameter code by going in a circle: known parameters are turned into one
 * matrix per frame, and the estimator has to recover the parameters from those matrices alone. The
 * two helpers build the known record and its matrix list, which the estimation tests share.
 * Further tests feed the estimator OpenGL matrix pairs and degenerate lists, and look directly at
 * the frame angles, the near plane and the point normalisation beneath the geometry.
 */
#include "data/DeviceParameters.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

using namespace Kestrion;

namespace
{
	constexpr int kWidth = 128, kHeight = 96;
	constexpr double kPixelSize = 2.5;

	// Fills a record with fixed distances and offsets plus the values a test varies. The detector
	// size is derived from the pixel size, 128 * 2.5 = 320 by 96 * 2.5 = 240, so an estimate made
	// with kPixelSize can reproduce it. The start angle and reconstruction offsets are nonzero on
	// purpose of coverage: they move the whole trajectory, and the estimate of the other values
	// must not depend on them.
	Vision::DeviceParameters deviceTrajectory(double angleRange, double offsetX, double shearX, double shearY, double rotation)
	{
		Vision::DeviceParameters dp;
		dp.sourceDetDistance = 1200;
		dp.sourcePatDistance = 750;
		dp.angleRange = angleRange;
		dp.numFrames = 180;
		dp.detSizeX = kWidth * kPixelSize;
		dp.detSizeY = kHeight * kPixelSize;
		dp.detOffsetX = offsetX;
		dp.detShearX = shearX;
		dp.detShearY = shearY;
		dp.detRotation = rotation;
		dp.angleStart = 30;
		dp.reconOffsetX = 5;
		dp.reconOffsetY = -7;
		dp.reconOffsetZ = 11;
		return dp;
	}

	// One matrix per frame in frame order, which the estimator needs to tell the direction of
	// rotation. numFrames sizes the list and must not be negative.
	Vision::ProjectionMatrixList matricesOf(const Vision::DeviceParameters& dp)
	{
		Vision::ProjectionMatrixList list(size_t(dp.numFrames));
		for (int i = 0; i < dp.numFrames; ++i)
			Vision::computeDeviceProjectionMatrices(i, dp, kWidth, kHeight, list[size_t(i)]);
		return list;
	}
}

TEST(DeviceParameters, EstimateRecoversTheParametersOfSynthesisedTrajectories)
{
	struct Case
	{
		const char* name;
		double angleRange, offsetX, shearX, shearY, rotation;
	};
	// The ranges beyond half a turn show why the first and last frame are not enough: after 720
	// degrees the last orientation equals the first, and -210 looks like +150. The total has to
	// follow the small steps between neighbouring frames, about 4 degrees for 720 over 180 frames.
	const Case cases[] = {
		{"plain short scan", 200, 0, 0, 0, 0},
		{"offset detector", 360, 40, 0, 0, 0},
		{"shear", 200, 0, 12, -8, 0},
		{"small detector rotations of either sign", 200, 0, 0, 0, 3},
		{"offset and large detector rotation", 200, 30, 0, 0, 12},
		{"large negative detector rotation", 200, 0, 0, 0, -15},
		{"everything, turning the other way", -210, -25, -6, 9, -4},
		{"several turns", 720, 0, 0, 0, 0},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		const Vision::DeviceParameters truth = deviceTrajectory(c.angleRange, c.offsetX, c.shearX, c.shearY, c.rotation);
		Vision::DeviceParameters dp;
		dp.angleStart = 77; // not estimated: left as the caller set it
		Eigen::Vector3d centre;
		double radius = 0;
		// ASSERT rather than EXPECT, because the comparisons below mean nothing when the estimate
		// was refused.
		ASSERT_TRUE(Vision::extractDeviceParametersFromProjectionMatrices(matricesOf(truth), kWidth, kHeight, kPixelSize, dp, &centre, &radius));
		EXPECT_NEAR(dp.sourceDetDistance, truth.sourceDetDistance, 1e-6);
		EXPECT_NEAR(dp.sourcePatDistance, truth.sourcePatDistance, 1e-6);
		EXPECT_NEAR(dp.angleRange, truth.angleRange, 1e-6);
		EXPECT_NEAR(dp.detOffsetX, truth.detOffsetX, 1e-6);
		EXPECT_NEAR(dp.detShearX, truth.detShearX, 1e-6);
		EXPECT_NEAR(dp.detShearY, truth.detShearY, 1e-6);
		EXPECT_NEAR(dp.detRotation, truth.detRotation, 1e-6);
		EXPECT_EQ(dp.numFrames, 180);
		EXPECT_DOUBLE_EQ(dp.detSizeX, truth.detSizeX);
		// Tilt and reconstruction size are expected at exactly 0, not merely close to it.
		EXPECT_EQ(dp.angleTilt, 0.0);
		EXPECT_EQ(dp.reconSize, 0.0);
		EXPECT_EQ(dp.angleStart, 77.0);
		// The radius includes the sideways detector offset, so it exceeds sourcePatDistance when
		// there is one: 750 with an offset of 40 gives sqrt(750² + 40²), about 751.07.
		EXPECT_NEAR(radius, std::hypot(truth.sourcePatDistance, truth.detOffsetX), 1e-6);
	}
}

// Builds the same trajectory once as projection and modelview pairs and once as 3x4 matrices; both
// routes must agree. The lists are parallel, one entry per frame, so after pop_back() 179
// projections face 180 modelviews and the call must fail.
TEST(DeviceParameters, OpenGlPairsGiveTheSameEstimate)
{
	const Vision::DeviceParameters truth = deviceTrajectory(200, 10, 4, -3, 2);
	Vision::Matrix4dList projections(size_t(truth.numFrames)), modelviews(size_t(truth.numFrames));
	for (int i = 0; i < truth.numFrames; ++i)
		Vision::computeDeviceOpenGLMatrices(i, truth, projections[size_t(i)], modelviews[size_t(i)]);
	Vision::DeviceParameters fromGl, fromCv;
	ASSERT_TRUE(Vision::extractDeviceParametersFromOpenGLMatrices(projections, modelviews, kWidth, kHeight, kPixelSize, fromGl));
	ASSERT_TRUE(Vision::extractDeviceParametersFromProjectionMatrices(matricesOf(truth), kWidth, kHeight, kPixelSize, fromCv));
	EXPECT_NEAR(fromGl.angleRange, fromCv.angleRange, 1e-9);
	EXPECT_NEAR(fromGl.detOffsetX, truth.detOffsetX, 1e-6);
	projections.pop_back();
	EXPECT_FALSE(Vision::extractDeviceParametersFromOpenGLMatrices(projections, modelviews, kWidth, kHeight, kPixelSize, fromGl));
}

// A refused call must return false without touching the record. Two camera centres do not
// determine a circle, and five copies of one matrix give a single centre however long the list is.
TEST(DeviceParameters, DegenerateInputIsRefusedAndLeavesTheRecord)
{
	const Vision::DeviceParameters truth = deviceTrajectory(200, 0, 0, 0, 0);
	const Vision::ProjectionMatrixList all = matricesOf(truth);
	const Vision::ProjectionMatrixList two(all.begin(), all.begin() + 2);
	Vision::ProjectionMatrixList same(5, all.front());
	struct Case
	{
		const char* name;
		const Vision::ProjectionMatrixList* matrices;
		double pixelSize;
	};
	const Case cases[] = {
		{"no matrices", nullptr, kPixelSize},
		{"two matrices", &two, kPixelSize},
		{"one camera centre", &same, kPixelSize},
		{"zero pixel size", &all, 0.0},
		{"NaN pixel size", &all, std::nan("")},
	};
	const Vision::ProjectionMatrixList none;
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		Vision::DeviceParameters dp;
		// 123 is a marker: if it survives, nothing was written before the refusal. numFrames must
		// likewise keep its initial 0.
		dp.sourceDetDistance = 123;
		EXPECT_FALSE(Vision::extractDeviceParametersFromProjectionMatrices(c.matrices ? *c.matrices : none, kWidth, kHeight, c.pixelSize, dp));
		EXPECT_EQ(dp.sourceDetDistance, 123.0);
		EXPECT_EQ(dp.numFrames, 0);
	}
}

TEST(DeviceParameters, FrameAnglesAndClippingPlanes)
{
	Vision::DeviceParameters dp = deviceTrajectory(90, 0, 0, 0, 0);
	Eigen::Matrix4d p0, m0, p1, m1;
	for (int frames : {0, 1})
	{
		dp.numFrames = frames;
		Vision::computeDeviceOpenGLMatrices(0, dp, p0, m0);
		// Index 5 lies beyond both frame counts and must still give the matrices of frame 0.
		Vision::computeDeviceOpenGLMatrices(5, dp, p1, m1);
		EXPECT_LT((m0 - m1).norm(), 1e-12) << frames << " frames: every frame sits at angle 0";
	}
	// With two frames the second one sits at angleRange: 90 degrees about the rotation axis.
	dp.numFrames = 2;
	dp.angleStart = 0;
	dp.reconOffsetX = dp.reconOffsetY = dp.reconOffsetZ = 0;
	Vision::computeDeviceOpenGLMatrices(0, dp, p0, m0);
	Vision::computeDeviceOpenGLMatrices(1, dp, p1, m1);
	// The transpose undoes the rotation of frame 0, which leaves the turn between the two frames,
	// expressed in world axes.
	const Eigen::Matrix3d turn = m0.topLeftCorner<3, 3>().transpose() * m1.topLeftCorner<3, 3>();
	EXPECT_LT((turn - Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix()).norm(), 1e-12);

	// reconSize 0 stands for SDD / 4: the world origin (the iso-centre) lies sqrt(3)/8 SDD behind the near plane.
	const Eigen::Vector4d nearPoint = m0.inverse() * Eigen::Vector4d(0, 0, -(dp.sourcePatDistance - std::sqrt(3.0) / 8 * dp.sourceDetDistance), 1);
	// With SPD 750 and SDD 1200 the near plane lies 750 - 259.81 = 490.19 in front of the source;
	// 259.81 is half the space diagonal of a cube with edge 1200 / 4 = 300. OpenGL maps the near
	// plane to z / w = -1.
	const Eigen::Vector4d clip = p0 * m0 * nearPoint;
	EXPECT_NEAR(clip.z() / clip.w(), -1.0, 1e-9);
}

TEST(DeviceParameters, PointNormalisation)
{
	Eigen::MatrixXd pts(3, 4);
	pts << 2, 4, 4, 2, //
		2, 2, 6, 6, //
		1, 1, 1, 1;
	Eigen::MatrixXd normalised;
	Eigen::Matrix3d T;
	// The points have centroid (3, 4) and each lies sqrt(5) from it, so normalising scales by
	// sqrt(2 / 5) to reach a mean distance of sqrt(2). Homogeneous scale must not affect this.
	Vision::normalise2Dpts(pts * 2.0, normalised, T); // the same points with last coordinate 2
	// homogenizePoints() works in place, so a copy is used; the last check needs the untouched
	// result, whose third row must still be 2.
	Eigen::MatrixXd check = normalised;
	Vision::homogenizePoints(check);
	EXPECT_LT(check.topRows(2).rowwise().sum().norm(), 1e-12);
	EXPECT_NEAR(check.topRows(2).colwise().norm().mean(), std::sqrt(2.0), 1e-12);
	EXPECT_LT((normalised.row(2).array() - 2.0).abs().maxCoeff(), 1e-15);

	Eigen::MatrixXd same = pts;
	Vision::homogenizePoints(same);
	EXPECT_EQ(same, pts);
	Eigen::MatrixXd oneRow(1, 3);
	// With a single row each entry is its own last coordinate, so dividing gives ones.
	oneRow << 4, 5, 6;
	Vision::homogenizePoints(oneRow);
	EXPECT_EQ(oneRow, Eigen::MatrixXd::Ones(1, 3));
}
