#include "host/lib/CircleFit.h"
#include "host/lib/LineSegment.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <random>

using namespace Kestrion;
using P34 = Eigen::Matrix<double, 3, 4>;

namespace
{
	struct Camera
	{
		Eigen::Matrix3d K;
		Eigen::Matrix3d R;
		Eigen::Vector3d t;
		P34 P() const
		{
			P34 p;
			p << K * R, K * t;
			return p;
		}
	};

	Eigen::Matrix3d randomRotation(std::mt19937& rng)
	{
		std::normal_distribution<double> g;
		return Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix();
	}

	Camera randomCamera(std::mt19937& rng, bool skew)
	{
		std::uniform_real_distribution<double> f(500, 3000), c(-50, 700), s(-200, 200), k(-20, 20);
		Camera cam;
		cam.K << f(rng), skew ? k(rng) : 0.0, c(rng), 0, f(rng), c(rng), 0, 0, 1;
		cam.R = randomRotation(rng);
		cam.t = Eigen::Vector3d(s(rng), s(rng), 800 + s(rng));
		return cam;
	}

	double scaleFreeDistance(const P34& a, const P34& b) { return (a / a.norm() - b / b.norm()).norm(); }
}

TEST(ProjectiveGeometry, DecompositionRecoversRandomCamerasWhateverTheScaleSign)
{
	std::mt19937 rng(3);
	for (int k = 0; k < 100; ++k)
	{
		const Camera cam = randomCamera(rng, true);
		for (double scale : {1.0, -2.5, 1e-3})
		{
			Eigen::Matrix3d K, R;
			Eigen::Vector3d t;
			ASSERT_TRUE(ProjectiveGeometry::decomposeProjectionMatrix(scale * cam.P(), K, R, t, true));
			EXPECT_LT((K - cam.K).norm(), 1e-8 * cam.K.norm());
			EXPECT_LT((R - cam.R).norm(), 1e-10);
			EXPECT_LT((t - cam.t).norm(), 1e-8 * cam.t.norm());
			EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
		}
	}
	Eigen::Matrix3d K, R;
	Eigen::Vector3d t;
	EXPECT_FALSE(ProjectiveGeometry::decomposeProjectionMatrix(P34::Zero(), K, R, t));
}

TEST(ProjectiveGeometry, OpenGlAndComputerVisionFormsConvertBothWays)
{
	std::mt19937 rng(5);
	for (int k = 0; k < 50; ++k)
	{
		const Camera cam = randomCamera(rng, true);
		Eigen::Matrix4d projection, modelview;
		ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(cam.K, cam.R, cam.t, 640, 480, 10.0, 5000.0, projection, modelview, false);
		EXPECT_NEAR(modelview.topLeftCorner(3, 3).determinant(), 1.0, 1e-12);
		const P34 back = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(projection * modelview, 640, 480);
		EXPECT_LT(scaleFreeDistance(back, cam.P()), 1e-12);

		// Depth: points on the near and far planes go to NDC z = -1 and +1.
		const Eigen::Vector3d centre = -cam.R.transpose() * cam.t;
		const Eigen::Vector3d view = cam.R.row(2).transpose();
		const std::pair<double, double> planes[] = {{10.0, -1.0}, {5000.0, 1.0}};
		for (const auto& [distance, ndcZ] : planes)
		{
			const Eigen::Vector4d clip = projection * modelview * (centre + distance * view).homogeneous();
			EXPECT_NEAR(clip.z() / clip.w(), ndcZ, 1e-9);
		}
	}
}

TEST(ProjectiveGeometry, ReprojectionGivesTheEyeAndAPointOnThePixelRay)
{
	std::mt19937 rng(9);
	for (int k = 0; k < 20; ++k)
	{
		const Camera cam = randomCamera(rng, true);
		Eigen::Matrix4d projection, modelview;
		ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(cam.K, cam.R, cam.t, 640, 480, 10.0, 5000.0, projection, modelview, false);
		const Eigen::Matrix4d M = projection * modelview;
		for (const Eigen::Vector2d& p : {Eigen::Vector2d(0.5, 1.0), Eigen::Vector2d(0.5, 0.0), Eigen::Vector2d(0.2, 0.7)})
		{
			Eigen::Vector3d source, point;
			ASSERT_TRUE(ProjectiveGeometry::reproject(M, p, 300.0, source, point));
			EXPECT_LT((source - (-cam.R.transpose() * cam.t)).norm(), 1e-6 * cam.t.norm());
			EXPECT_NEAR((point - source).norm(), 300.0, 1e-9);
			const Eigen::Vector4d clip = M * point.homogeneous();
			EXPECT_GT(clip.w(), 0.0) << "in front of the eye";
			EXPECT_LT((clip.head<2>() / clip.w() - (2.0 * p - Eigen::Vector2d::Ones())).norm(), 1e-9);
		}
	}
	Eigen::Vector3d source, point;
	EXPECT_FALSE(ProjectiveGeometry::reproject(Eigen::Matrix4d::Zero(), Eigen::Vector2d(0.5, 0.5), 1.0, source, point));
}

TEST(ProjectiveGeometry, PixelConventionPutsNdcCornersOnPixelEdges)
{
	// A camera whose NDC equal the eye x, y at unit depth: NDC (-1, 1) is the top-left image corner.
	Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
	M(2, 2) = 0.0;
	M(3, 2) = -1.0;
	M(3, 3) = 0.0;
	const P34 P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(M, 100, 50);
	const Eigen::Vector3d topLeft = P * Eigen::Vector4d(-1, 1, -1, 1);
	EXPECT_LT((topLeft.hnormalized() - Eigen::Vector2d(-0.5, -0.5)).norm(), 1e-12);
	const Eigen::Vector3d bottomRight = P * Eigen::Vector4d(1, -1, -1, 1);
	EXPECT_LT((bottomRight.hnormalized() - Eigen::Vector2d(99.5, 49.5)).norm(), 1e-12);
}

TEST(ProjectiveGeometry, CameraFromSourceAndDetectorRectangle)
{
	// Detector 200 x 100 mm in z = 0, source 1000 mm above its centre, 400 x 200 pixels.
	const Eigen::Vector3d src(0, 0, 1000), c1(-100, 50, 0), c2(100, 50, 0), c3(100, -50, 0), c4(-100, -50, 0);
	Eigen::Matrix3d K, R;
	Eigen::Vector3d t;
	ASSERT_TRUE(ProjectiveGeometry::computeProjectionMatrix(src, c1, c2, c3, c4, 400, 200, K, R, t));
	P34 P;
	P << K * R, K * t;
	struct Case
	{
		Eigen::Vector3d world;
		Eigen::Vector2d pixel;
	};
	const Case cases[] = {{c1, {-0.5, -0.5}}, {c3, {399.5, 199.5}}, {Eigen::Vector3d(0, 0, 0), {199.5, 99.5}}, {Eigen::Vector3d(25, 12.5, 500), {299.5, 49.5}}};
	for (const auto& c : cases)
		EXPECT_LT(((P * c.world.homogeneous()).hnormalized() - c.pixel).norm(), 1e-9) << c.world.transpose();
	EXPECT_NEAR(K(0, 0), 2000.0, 1e-9);
	EXPECT_LT((-R.transpose() * t - src).norm(), 1e-9);
	// A source in the detector plane or corners that are not a rectangle are refused.
	EXPECT_FALSE(ProjectiveGeometry::computeProjectionMatrix(Eigen::Vector3d(300, 0, 0), c1, c2, c3, c4, 400, 200, K, R, t));
	EXPECT_FALSE(ProjectiveGeometry::computeProjectionMatrix(src, c1, c2, Eigen::Vector3d(120, -50, 0), c4, 400, 200, K, R, t));
}

TEST(ProjectiveGeometry, HomographyFromPointPairsReproducesTheMapping)
{
	Eigen::Matrix3d truth;
	truth << 1.7, 0.2, -3.0, -0.1, 0.9, 2.0, 0.004, -0.002, 1.0;
	std::mt19937 rng(5);
	std::uniform_real_distribution<double> u(-50.0, 50.0);
	std::vector<Eigen::Vector2d> from, to;
	for (int i = 0; i < 6; ++i)
	{
		from.emplace_back(u(rng), u(rng));
		to.push_back((truth * from.back().homogeneous()).hnormalized());
	}
	for (std::size_t count : {std::size_t(4), std::size_t(6)})
	{
		Eigen::Matrix3d h;
		ASSERT_TRUE(ProjectiveGeometry::computeHomography2D({from.begin(), from.begin() + long(count)}, {to.begin(), to.begin() + long(count)}, h));
		EXPECT_TRUE((h / h(2, 2)).isApprox(truth, 1e-9)) << h / h(2, 2);
	}
	Eigen::Matrix3d h;
	EXPECT_FALSE(ProjectiveGeometry::computeHomography2D({from.begin(), from.begin() + 3}, {to.begin(), to.begin() + 3}, h)) << "three pairs";
	EXPECT_FALSE(ProjectiveGeometry::computeHomography2D({{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}, h)) << "points on a line";
}

TEST(CircleFit, RecoversCircleAndOrientsFrame)
{
	const Eigen::Vector3d centre(10, -20, 30);
	const Eigen::Matrix3d tilt = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 0).normalized()).toRotationMatrix();
	std::vector<Eigen::Vector3d> points;
	for (int k = 0; k < 12; ++k)
	{
		const double a = 0.3 * k; // an arc of about 200 degrees, counter-clockwise about the tilted z
		points.push_back(centre + tilt * Eigen::Vector3d(400 * std::cos(a), 400 * std::sin(a), 0));
	}
	Eigen::Vector3d c;
	double r = 0, residual = -1;
	Eigen::Matrix3d Q;
	ASSERT_TRUE(Geometry::fitCircle3D(points, c, r, Q, &residual, false));
	EXPECT_LT((c - centre).norm(), 1e-8);
	EXPECT_NEAR(r, 400, 1e-8);
	EXPECT_LT(residual, 1e-8);
	EXPECT_LT((Q * Q.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
	EXPECT_NEAR(Q.determinant(), 1.0, 1e-12);
	EXPECT_LT((Q.row(2).transpose() - tilt.col(2)).norm(), 1e-10);
	EXPECT_LT((Q * (points[0] - c) - Eigen::Vector3d(400, 0, 0)).norm(), 1e-8);
	for (const auto& p : points)
		EXPECT_NEAR((Q * (p - c)).z(), 0.0, 1e-8);

	// Too few points and collinear points are refused and leave the outputs alone.
	const Eigen::Vector3d before = c;
	EXPECT_FALSE(Geometry::fitCircle3D({points[0], points[1]}, c, r, Q));
	EXPECT_FALSE(Geometry::fitCircle3D({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {5, 5, 5}}, c, r, Q));
	EXPECT_EQ(c, before);
}

TEST(LineSegment, KeepsItsPointsInOrder)
{
	const Geometry::LineSegment s({1, 2, 3}, {4, 6, 3});
	const Geometry::LineSegment copy = s;
	EXPECT_EQ(copy.start(), Eigen::Vector3d(1, 2, 3));
	EXPECT_EQ(copy.end(), Eigen::Vector3d(4, 6, 3));
	EXPECT_DOUBLE_EQ(copy.length(), 5.0);
	EXPECT_EQ(copy.pointAt(0.5), Eigen::Vector3d(2.5, 4, 3));
}
