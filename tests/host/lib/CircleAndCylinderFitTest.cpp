// The 2D circle fit and the cylinder fit against shapes with known parameters, and the stopwatch.
#include "host/core/Timer.h"
#include "host/lib/CircleFit.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <numbers>
#include <thread>

namespace Kestrion::Geometry
{
	namespace
	{
		// Both ends of the arc are included because the step is divided by n - 1, so n must be at
		// least 2. From 0.1 to 1.7 with 40 points the step is 1.6 / 39, about 0.041 radians.
		std::vector<Eigen::Vector2d> arc(const Eigen::Vector2d& c, double r, double from, double to, int n)
		{
			std::vector<Eigen::Vector2d> points;
			for (int k = 0; k < n; ++k)
			{
				const double a = from + (to - from) * k / (n - 1);
				points.push_back(c + r * Eigen::Vector2d(std::cos(a), std::sin(a)));
			}
			return points;
		}
	}

	TEST(CircleFit2D, ExactArcsAndKeptParameters)
	{
		// A quarter arc with a radial ripple of +-0.01: the geometric fit sees through it.
		auto points = arc(Eigen::Vector2d(3.0, -7.0), 25.0, 0.1, 1.7, 40);
		// Each point moves along its own radius, even ones inwards and odd ones outwards by 0.01.
		// With 20 of each the shifts cancel, so the radius stays 25 while the residual comes to
		// 0.01.
		for (size_t k = 0; k < points.size(); ++k)
			points[k] += (k % 2 ? 0.01 : -0.01) * (points[k] - Eigen::Vector2d(3.0, -7.0)).normalized();
		Eigen::Vector2d centre(0.0, 0.0);
		double radius = 1.0, residual = -1.0;
		ASSERT_TRUE(fitCircle(points, centre, radius, false, false, false, &residual, false));
		EXPECT_LT((centre - Eigen::Vector2d(3.0, -7.0)).norm(), 1e-3);
		EXPECT_NEAR(radius, 25.0, 1e-3);
		EXPECT_NEAR(residual, 0.01, 1e-3);

		// The centre kept: the radius is the mean distance.
		Eigen::Vector2d kept(3.0, -7.0);
		double r = 0.0;
		// The centre serves as start and is held fixed, so only the radius is solved for and its
		// initial 0 is replaced.
		ASSERT_TRUE(fitCircle(arc(kept, 4.0, 0.0, 6.0, 30), kept, r, true, true, false));
		EXPECT_EQ(kept, Eigen::Vector2d(3.0, -7.0));
		EXPECT_NEAR(r, 4.0, 1e-12);
		// The radius kept and the start given: only the centre moves.
		Eigen::Vector2d start(2.0, -6.0);
		double fixed = 4.0;
		ASSERT_TRUE(fitCircle(arc(Eigen::Vector2d(3.0, -7.0), 4.0, 0.0, 3.0, 30), start, fixed, true, false, true));
		EXPECT_LT((start - Eigen::Vector2d(3.0, -7.0)).norm(), 1e-9);
		// The comparison is exact: a kept parameter must come back unaltered, not merely close.
		EXPECT_EQ(fixed, 4.0);

		// Refusals leave the outputs as they were.
		const std::vector<std::vector<Eigen::Vector2d>> refused = {
			{}, {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {{0, 0}, {1, NAN}, {2, 0}}};
		// In turn: no points, two points (too few for a circle's three unknowns), four points on
		// one line, and a NaN coordinate.
		for (const auto& p : refused)
		{
			Eigen::Vector2d c(5.0, 5.0);
			double rr = 2.0;
			EXPECT_FALSE(fitCircle(p, c, rr));
			EXPECT_EQ(c, Eigen::Vector2d(5.0, 5.0));
			EXPECT_EQ(rr, 2.0);
		}
	}

	TEST(CylinderFit, RecoversTiltedCylinders)
	{
		struct Case
		{
			const char* name;
			Eigen::Vector3d axis;
			double height; // extent of the points along the axis
		};
		// In the last case the height is 0, so all five rings fall into one plane. Their angular
		// offsets still keep the points distinct, and the axis can only come from the normal of
		// that plane.
		const Case cases[] = {{"short and tilted", Eigen::Vector3d(0.1, -0.2, 1.0).normalized(), 20.0},
			{"long along x", Eigen::Vector3d(1.0, 0.05, 0.02).normalized(), 400.0}, {"one ring", Eigen::Vector3d::UnitZ(), 0.0}};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const Eigen::Vector3d point(4.0, -3.0, 10.0);
			// With the unit axis, u and v form an orthonormal frame, so each point built from them
			// lies exactly 30 from the axis.
			const Eigen::Vector3d u = c.axis.unitOrthogonal(), v = c.axis.cross(u);
			std::vector<Eigen::Vector3d> points;
			for (int ring = 0; ring < 5; ++ring)
				for (int k = 0; k < 36; ++k)
				{
					const double a = 2.0 * std::numbers::pi * k / 36 + 0.1 * ring;
					// The rings sit at -0.5, -0.25, 0, 0.25 and 0.5 of the height, for 400 from
					// -200 to 200. They balance, so the mean of all points is `point`, which the
					// centre check relies on.
					const double h = c.height * (ring / 4.0 - 0.5);
					points.push_back(point + h * c.axis + 30.0 * (std::cos(a) * u + std::sin(a) * v));
				}
			Eigen::Vector3d centre;
			double radius = 0.0, residual = -1.0;
			Eigen::Matrix3d rotation;
			ASSERT_TRUE(fitCylinder(points, &centre, &radius, &rotation, &residual));
			EXPECT_NEAR(radius, 30.0, 1e-6);
			EXPECT_LT(residual, 1e-6);
			// A cylinder's axis has no preferred sign, so column 2 may point either way. The
			// determinant check below still demands a proper rotation and not a reflection.
			EXPECT_NEAR(std::abs(rotation.col(2).dot(c.axis)), 1.0, 1e-9);
			EXPECT_NEAR((rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).norm(), 0.0, 1e-12);
			EXPECT_NEAR(rotation.determinant(), 1.0, 1e-12);
			// The centre lies on the axis, next to the points' mean.
			EXPECT_LT(((centre - point) - (centre - point).dot(c.axis) * c.axis).norm(), 1e-6);
			EXPECT_LT(std::abs((centre - point).dot(c.axis)), 1e-6);
		}
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		// Collinear points, six equal points and a NaN are refused, with the centre left at zero.
		// Outputs that are not wanted may be null.
		EXPECT_FALSE(fitCylinder({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, &centre, nullptr, nullptr, nullptr));
		EXPECT_FALSE(fitCylinder(std::vector<Eigen::Vector3d>(6, Eigen::Vector3d(1.0, 2.0, 3.0)), &centre, nullptr, nullptr, nullptr));
		EXPECT_FALSE(fitCylinder({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {NAN, 0, 0}}, &centre, nullptr, nullptr, nullptr));
		EXPECT_EQ(centre, Eigen::Vector3d::Zero());
	}

	TEST(Stopwatch, MeasuresElapsedTime)
	{
		Timer timer;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		const double first = timer.time();
		EXPECT_GE(first, 0.019);
		// This reading is taken after `first`, so it can only be equal or larger. The factor 1000
		// ties milliseconds to seconds.
		EXPECT_GE(timer.timeMilliseconds(), 1000.0 * first);
		timer.reset();
		EXPECT_LT(timer.time(), first);
	}
}
