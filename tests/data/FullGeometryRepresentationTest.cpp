/*
 * Checks the conversions between camera matrices and the per-frame geometry record, which holds
 * the source position in detector space, the world-to-detector matrix and an optional image
 * descriptor. Most tests build a record from an OpenCV or OpenGL matrix, convert it back and
 * compare with the input up to scale. A worked example with round numbers fixes the sign and unit
 * conventions that a round trip alone could not reveal. The remaining tests cover spacing
 * correction, records without a descriptor, and matrices that describe no camera.
 */
#include "data/FullGeometryRepresentation.h"

#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace Kestrion;
using namespace Kestrion::CT::GeometryUtils;

namespace
{
	// A projection matrix is defined only up to a factor, so both are divided by their Frobenius
	// norm first. The sign is not removed: a matrix and its negative are at distance 2. A zero
	// matrix gives NaN, which fails the EXPECT_LT checks.
	double scaleFreeDistance(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) { return (a / a.norm() - b / b.norm()).norm(); }

	struct RandomCamera
	{
		Matrix34d P;
		int width, height;
	};

	// Draws a camera K [R | t] with zero skew, since the record has no place for skew. The focal
	// lengths are drawn separately, so pixels are generally not square, and the principal point is
	// up to 30 pixels off the image centre. A normalised quaternion of four normal values gives a
	// uniformly distributed rotation. The z of t stays between 600 and 1200, which keeps the world
	// origin in front of the camera.
	RandomCamera randomSkewFreeCamera(std::mt19937& rng)
	{
		std::uniform_real_distribution<double> f(800, 4000), shift(-300, 300);
		std::uniform_int_distribution<int> size(16, 128);
		std::normal_distribution<double> g;
		RandomCamera c;
		c.width = size(rng);
		c.height = size(rng);
		Eigen::Matrix3d K;
		K << f(rng), 0, c.width / 2.0 + shift(rng) / 10, 0, f(rng), c.height / 2.0 + shift(rng) / 10, 0, 0, 1;
		const Eigen::Matrix3d R = Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix();
		const Eigen::Vector3d t(shift(rng), shift(rng), 900 + shift(rng));
		c.P << K * R, K * t;
		return c;
	}

	// The principal point is the exact centre of a 1024 x 768 image whose pixel centres have
	// integer coordinates: (1024 - 1) / 2 = 511.5 and (768 - 1) / 2 = 383.5. That is why the
	// source in the example lies on the detector axis with x = y = 0.
	Eigen::Matrix3d exampleK()
	{
		Eigen::Matrix3d K;
		K << 1000, 0, 511.5, 0, 1000, 383.5, 0, 0, 1;
		return K;
	}
}

TEST(FullGeometryRepresentation, ExampleCameraPlacesSourceAndDetector)
{
	// The call taking separate components is expected to keep the spacing as given, even 0.2 by
	// 0.4 with equal focal lengths. The call taking a full matrix adjusts it, see
	// SpacingFollowsTheFocalRatio.
	for (const Eigen::Vector2d& spacing : {Eigen::Vector2d(0.2, 0.2), Eigen::Vector2d(0.2, 0.4)})
	{
		const FullGeometryRepresentation g =
			frameGeometryFromOpenCVMatrixComponents(exampleK(), Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 500), spacing, Eigen::Vector2i(1024, 768));
		// The distance follows from focal length times spacing, 1000 * 0.2 = 200, with the source
		// on the negative z side. The world origin is 500 from the source, so it lands 500 - 200 =
		// 300 beyond the detector.
		EXPECT_LT((g.locationSourceInDetectorSpace - Eigen::Vector3d(0, 0, -200)).norm(), 1e-12) << spacing.transpose();
		EXPECT_LT((g.matrixWorldToDetector.col(3) - Eigen::Vector4d(0, 0, 300, 1)).norm(), 1e-12);
		EXPECT_DOUBLE_EQ(sourceToDetectorDistance(g), 200.0);
		EXPECT_EQ(g.persistentIndexAndRange, Eigen::Vector2i(-1, -1));
		ASSERT_TRUE(g.imageDescriptorWorld.has_value());
		EXPECT_EQ(g.imageDescriptorWorld->descriptor.width, 1024);
		EXPECT_EQ(g.imageDescriptorWorld->descriptor.spacing, Eigen::Vector3d(spacing.x(), spacing.y(), 1));
		EXPECT_TRUE(g.imageDescriptorWorld->matrixToWorld.isIdentity(0));
		EXPECT_EQ(matrixFromWorldToImage(g), g.matrixWorldToDetector);
		// The camera centre is -R^T t, here -(0, 0, 500).
		EXPECT_LT((sourcePositionWorld(g) - Eigen::Vector3d(0, 0, -500)).norm(), 1e-12);
		const auto [K, R, t] = matrixComponentsOpenCVToImage(g);
		// In image units the focal length is a length, not a pixel count: 1000 pixels * 0.2 = 200.
		EXPECT_NEAR(K(0, 0), 200.0, 1e-12);
		EXPECT_TRUE(R.isIdentity(1e-15));
		EXPECT_LT((t - Eigen::Vector3d(0, 0, 500)).norm(), 1e-12);
	}
}

// One source distance has to satisfy both axes, fx * sx = fy * sy. When the given spacing breaks
// this, sx is kept and sy becomes sx * fx / fy: for fy = 1000 / 1.5 that is 0.2 * 1.5 = 0.3. The
// second row stays within the tolerance, so its slightly inconsistent spacing is stored as is, and
// the reproduced camera is allowed a larger error.
TEST(FullGeometryRepresentation, SpacingFollowsTheFocalRatio)
{
	struct Case
	{
		double fy;
		Eigen::Vector2d spacing, stored;
		double tolerance; ///< of the reproduced camera
	};
	const Case cases[] = {
		{1000 / 1.5, {0.2, 0.2}, {0.2, 0.3}, 1e-12},
		{1000, {0.2, 0.2 + 1e-7}, {0.2, 0.2 + 1e-7}, 1e-6}, // within tolerance: unchanged
		{500, {0.2, 0.4}, {0.2, 0.4}, 1e-12},                // already consistent
		{1000 / 1.5, {0.2, 0.4}, {0.2, 0.3}, 1e-12},         // not square: sx * fx / fy, not sy * fx / fy
	};
	for (const auto& c : cases)
	{
		Eigen::Matrix3d K = exampleK();
		K(1, 1) = c.fy;
		Matrix34d P;
		P << K, K * Eigen::Vector3d(1, 2, 700);
		const FullGeometryRepresentation g = frameGeometryFromOpenCVMatrix(P, 1024, 768, c.spacing);
		const Eigen::Vector3d spacing = g.imageDescriptorWorld->descriptor.spacing;
		EXPECT_NEAR(spacing.x(), c.stored.x(), 1e-15);
		EXPECT_NEAR(spacing.y(), c.stored.y(), 1e-12) << "fy " << c.fy << ", given " << c.spacing.transpose();
		EXPECT_LT(scaleFreeDistance(matrixOpenCVToPixel(g), P), c.tolerance);
	}
}

TEST(FullGeometryRepresentation, OpenCvAndOpenGlRoundTripsThroughTheRecord)
{
	std::mt19937 rng(99);
	for (int k = 0; k < 100; ++k)
	{
		const RandomCamera c = randomSkewFreeCamera(rng);
		// Alternates between square and non-square input spacing, so that both pass through the
		// correction with random focal ratios.
		const Eigen::Vector2d spacing(0.3, k % 2 ? 0.3 : 0.5);
		const FullGeometryRepresentation fromCv = frameGeometryFromOpenCVMatrix(c.P, c.width, c.height, spacing);
		EXPECT_LT(scaleFreeDistance(matrixOpenCVToPixel(fromCv), c.P), 1e-9);
		// OpenGL of the record converts back to the same camera.
		const Eigen::Matrix4d gl = matrixGlToImage(fromCv);
		EXPECT_LT(scaleFreeDistance(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(gl, c.width, c.height), c.P), 1e-9);
		// And a record made from that OpenGL matrix is the same frame.
		const FullGeometryRepresentation fromGl = frameGeometryFromOpenGLMatrix(gl, c.width, c.height, spacing);
		EXPECT_LT(scaleFreeDistance(matrixOpenCVToPixel(fromGl), c.P), 1e-9);
		// The limits scale with the size of the quantities, because source distances vary with the
		// random focal length.
		EXPECT_LT((fromGl.locationSourceInDetectorSpace - fromCv.locationSourceInDetectorSpace).norm(), 1e-9 * sourceToDetectorDistance(fromCv));
		EXPECT_LT((fromGl.matrixWorldToDetector - fromCv.matrixWorldToDetector).norm(), 1e-9 * fromCv.matrixWorldToDetector.norm());
		// Image units: the camera in mm of the centred image coordinates.
		const Eigen::Vector3d world = (fromCv.matrixWorldToDetector.inverse() * Eigen::Vector4d(10, -20, -50, 1)).head<3>();
		// The test point is chosen in detector space, 50 in front of the detector. The source is
		// at least 800 * 0.3 = 240 away, so the point lies between the two and projects with
		// positive depth.
		const Eigen::Vector2d pixel = (c.P * world.homogeneous()).hnormalized();
		const Eigen::Vector2d image = (matrixOpenCVToImage(fromCv) * world.homogeneous()).hnormalized();
		const Eigen::Vector3d s = fromCv.imageDescriptorWorld->descriptor.spacing;
		// Image coordinates have their origin at the image centre: pixel (width - 1) / 2 maps to
		// 0, and each pixel step adds one spacing.
		EXPECT_LT((image - Eigen::Vector2d((pixel.x() - (c.width - 1) / 2.0) * s.x(), (pixel.y() - (c.height - 1) / 2.0) * s.y())).norm(), 1e-6);
		// The top-left form differs only by the sign of the second row.
		const Eigen::Matrix4d topLeft = matrixGlToImageTopLeft(fromCv);
		EXPECT_EQ(topLeft.row(1), -gl.row(1));
		EXPECT_EQ(topLeft.row(0), gl.row(0));
	}
}

TEST(FullGeometryRepresentation, OnePixelOpenGlRecordAndReflectedBlocks)
{
	std::mt19937 rng(5);
	const RandomCamera c = randomSkewFreeCamera(rng);
	const FullGeometryRepresentation record = frameGeometryFromOpenCVMatrix(c.P, c.width, c.height, {0.3, 0.3});
	const Eigen::Matrix4d M = matrixGlToImage(record);
	// The whole detector as one pixel: with the record's own aspect the spacing stays as given.
	const Eigen::Vector3d s = record.imageDescriptorWorld->descriptor.spacing;
	const Eigen::Vector2d detector(s.x() * c.width, s.y() * c.height);
	const FullGeometryRepresentation onePixel = frameGeometryFromOpenGLMatrix(M, detector);
	EXPECT_EQ(onePixel.imageDescriptorWorld->descriptor.width, 1);
	EXPECT_EQ(onePixel.imageDescriptorWorld->descriptor.height, 1);
	EXPECT_EQ(onePixel.imageDescriptorWorld->descriptor.spacing.head<2>(), detector);
	// Compares just the x and y rows, which carry the image mapping.
	EXPECT_LT(scaleFreeDistance(matrixGlToImage(onePixel).topRows<2>(), M.topRows<2>()), 1e-9);

	// A reflected 3x3 block still yields a proper rotation.
	FullGeometryRepresentation reflected;
	reflected.locationSourceInDetectorSpace = {0, 0, -100};
	// The default matrix is an identity; negating one diagonal element makes its determinant -1, a
	// reflection. The decomposition has to move that sign out of R.
	reflected.matrixWorldToDetector(2, 2) = -1;
	const auto [K, R, t] = matrixComponentsOpenCVToImage(reflected);
	EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
	EXPECT_EQ(sourcePositionWorld(FullGeometryRepresentation()), Eigen::Vector3d::Zero());
	// Without a descriptor the OpenGL forms have no image size: NaN, never a plausible matrix.
	EXPECT_TRUE(matrixGlToImage(reflected).array().isNaN().all());
	// Without a descriptor there is no pixel grid to convert to, and K is expected in image units
	// unchanged, in contrast to the NaN of the OpenGL form.
	EXPECT_EQ(std::get<0>(matrixComponentsOpenCVToPixel(reflected)), K);
}

TEST(FullGeometryRepresentation, BuiltFromFrameComponents)
{
	CT::SourceDataComponent source;
	CT::DetectorDataComponent detector;
	source.p_locationSourceInDetectorSpace.setValue(Eigen::Vector3d(1, 2, -900));
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 7;
	detector.p_matrixWorldToDetector.setValue(m);
	detector.p_persistentIndexAndRange.setValue(Eigen::Vector2i(3, 36));
	// The two components supply position, matrix and index, but no image size, so the descriptor
	// must stay empty.
	const FullGeometryRepresentation g(source, detector);
	EXPECT_EQ(g.locationSourceInDetectorSpace, Eigen::Vector3d(1, 2, -900));
	EXPECT_EQ(g.matrixWorldToDetector, m);
	EXPECT_EQ(g.persistentIndexAndRange, Eigen::Vector2i(3, 36));
	EXPECT_FALSE(g.imageDescriptorWorld.has_value());
}

TEST(FullGeometryRepresentation, MatricesThatAreNoCameraGiveNaNRecords)
{
	// Singular (a zero distance collapses the frustum), non-finite, and finite but so large that
	// the factors overflow: none has K [R | t], and the record must say so, the same way every time.
	Matrix34d P;
	P << exampleK(), Eigen::Vector3d(1, 2, 900);
	Matrix34d singular = P;
	// Clearing the third row takes away the depth, which leaves the left 3x3 block without an
	// inverse.
	singular.row(2).setZero();
	Matrix34d withNaN = P;
	withNaN(1, 3) = std::numeric_limits<double>::quiet_NaN();
	Matrix34d withInf = P;
	withInf(0, 0) = std::numeric_limits<double>::infinity();
	// The entries stay finite, up to 1e303, but their squares exceed the double range of about
	// 1.8e308.
	const Matrix34d huge = P * 1e300;
	for (const Matrix34d& bad : {singular, withNaN, withInf, huge, Matrix34d(Matrix34d::Zero())})
	{
		const FullGeometryRepresentation g = frameGeometryFromOpenCVMatrix(bad, 64, 48, Eigen::Vector2d(0.5, 0.5));
		EXPECT_FALSE(isFinite(g)) << bad;
		EXPECT_TRUE(g.locationSourceInDetectorSpace.array().isNaN().all());
		EXPECT_TRUE(g.matrixWorldToDetector.array().isNaN().all());
		ASSERT_TRUE(g.imageDescriptorWorld);
		// The image size comes from the arguments, not from the matrix, so it survives even when
		// the geometry is NaN.
		EXPECT_EQ(g.imageDescriptorWorld->descriptor.dimensions(), Eigen::Vector3i(64, 48, 1));
	}
	// Counter-check: the unmodified P must give a finite record, otherwise a conversion that
	// always returned NaN would pass the loop.
	EXPECT_TRUE(isFinite(frameGeometryFromOpenCVMatrix(P, 64, 48, Eigen::Vector2d(0.5, 0.5))));
}
