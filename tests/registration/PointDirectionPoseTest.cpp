// The pose computation of the point and direction initialisation: triangulation of the target
// points from shot rays, shortest-arc rotations and the volume pose with its degenerate cases.
#include "host/core/LogCapture.h"
#include "registration/PointDirectionPose.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

namespace Kestrion::CT
{
	namespace
	{
		using Geometry::LineSegment;

		/// A ray from `source` through `target`, extended past it.
		LineSegment ray(const Eigen::Vector3d& source, const Eigen::Vector3d& target) { return {source, source + 2.0 * (target - source)}; }

		const Eigen::Vector3d kT0(10.0, -5.0, 3.0), kT1(-20.0, 15.0, 8.0);
	}

	TEST(PointDirectionPose, TriangulationMeansThePairMidpoints)
	{
		// Two shots whose rays meet exactly: each target is the meeting point.
		const Eigen::Vector3d s0(0, 0, 700), s1(700, 0, 0);
		auto two = PointDirectionPose::triangulate({{ray(s0, kT0), ray(s0, kT1)}, {ray(s1, kT0), ray(s1, kT1)}});
		ASSERT_TRUE(two);
		EXPECT_TRUE((*two)[0].isApprox(kT0, 1e-9));
		EXPECT_TRUE((*two)[1].isApprox(kT1, 1e-9));

		// Three shots whose rays miss point 0 by known offsets: the mean of the three midpoints,
		// each computed on its own pair.
		const Eigen::Vector3d s2(0, 700, 0);
		const std::vector<std::vector<LineSegment>> rays = {{ray(s0, kT0 + Eigen::Vector3d(0, 1, 0)), ray(s0, kT1)},
			{ray(s1, kT0 + Eigen::Vector3d(0, 0, 1)), ray(s1, kT1)}, {ray(s2, kT0 + Eigen::Vector3d(1, 0, 0)), ray(s2, kT1)}};
		Eigen::Vector3d mean = Eigen::Vector3d::Zero();
		for (size_t a = 0; a < 3; ++a)
			for (size_t b = a + 1; b < 3; ++b)
			{
				const auto s = std::get<LineSegment>(rays[a][0].shortestConnectingLine(rays[b][0]));
				mean += 0.5 * (s.start() + s.end()) / 3.0;
			}
		auto three = PointDirectionPose::triangulate(rays);
		ASSERT_TRUE(three);
		EXPECT_TRUE((*three)[0].isApprox(mean, 1e-12));
		EXPECT_TRUE((*three)[1].isApprox(kT1, 1e-9));

		// Parallel rays of one pair do not pull the point towards the origin; with no other pair
		// there is no result, as with a single shot.
		Log::Capture log;
		const std::vector<std::vector<LineSegment>> parallel = {{ray(s0, kT0), ray(s0, kT1)}, {ray(s0 + Eigen::Vector3d(1, 0, 0), kT0 + Eigen::Vector3d(1, 0, 0)), ray(s1, kT1)},
			{ray(s1, kT0), ray(s2, kT1)}};
		auto robust = PointDirectionPose::triangulate(parallel);
		ASSERT_TRUE(robust);
		EXPECT_EQ(log.count("Unable to find connecting line between shot rays"), 1u);
		Eigen::Vector3d twoPairs = kT0; // pair (0, 2) meets there
		const auto s12 = std::get<LineSegment>(parallel[1][0].shortestConnectingLine(parallel[2][0]));
		twoPairs = 0.5 * (twoPairs + 0.5 * (s12.start() + s12.end()));
		EXPECT_TRUE((*robust)[0].isApprox(twoPairs, 1e-9));
		EXPECT_FALSE(PointDirectionPose::triangulate({{ray(s0, kT0), ray(s0, kT1)}}));
		EXPECT_FALSE(PointDirectionPose::triangulate({{ray(s0, kT0)}, {ray(s1, kT0), ray(s1, kT1)}}));
	}

	TEST(PointDirectionPose, PoseMapsTheVolumeTargetsOntoTheTriangulatedOnes)
	{
		PointDirectionPose::Landmarks l;
		l.v0 = Eigen::Vector3d(1, 2, 3);
		l.v1 = Eigen::Vector3d(4, -2, 3);
		l.t0 = kT0;
		l.t1 = kT1;
		auto m = PointDirectionPose::pose(l);
		ASSERT_TRUE(m);
		EXPECT_TRUE(((*m * l.v0.homogeneous()).head<3>() - kT0).isZero(1e-9));
		const Eigen::Vector3d direction = m->block<3, 3>(0, 0) * (l.v1 - l.v0);
		EXPECT_TRUE(direction.normalized().isApprox((kT1 - kT0).normalized(), 1e-9));
		const Eigen::Matrix3d r = m->block<3, 3>(0, 0);
		EXPECT_TRUE((r * r.transpose()).isIdentity(1e-12));

		// A second direction turns the volume about the target direction towards the source.
		l.secondDirection = std::make_pair(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 5));
		l.towardsSource = Eigen::Vector3d(1, 1, 1);
		auto turned = PointDirectionPose::pose(l);
		ASSERT_TRUE(turned);
		const Eigen::Vector3d d = (kT1 - kT0).normalized();
		const Eigen::Vector3d second = turned->block<3, 3>(0, 0) * Eigen::Vector3d(0, 0, 1);
		const Eigen::Vector3d towards = l.towardsSource - l.towardsSource.dot(d) * d;
		EXPECT_TRUE((second - second.dot(d) * d).normalized().isApprox(towards.normalized(), 1e-9));
		EXPECT_TRUE(((*turned * l.v0.homogeneous()).head<3>() - kT0).isZero(1e-9));
	}

	TEST(PointDirectionPose, DegenerateCases)
	{
		// Coincident targets: the degenerate-direction message and no result.
		{
			PointDirectionPose::Landmarks l;
			l.v1 = Eigen::Vector3d(1, 0, 0);
			l.t0 = l.t1 = kT0;
			Log::Capture log;
			EXPECT_FALSE(PointDirectionPose::pose(l));
			EXPECT_EQ(log.count("Target volume direction closes to singular, cannot proceed. Target points are too close to each other, aborting initialization."), 1u);
		}
		// V0 = V1: no first rotation, the result still maps V0 onto T0.
		{
			PointDirectionPose::Landmarks l;
			l.v0 = l.v1 = Eigen::Vector3d(1, 1, 1);
			l.t0 = kT0;
			l.t1 = kT1;
			auto m = PointDirectionPose::pose(l);
			ASSERT_TRUE(m);
			EXPECT_TRUE((m->block<3, 3>(0, 0).isIdentity(1e-15)));
			EXPECT_TRUE(((*m * l.v0.homogeneous()).head<3>() - kT0).isZero(1e-12));
		}
		// Opposite directions: a half turn about an axis normal to both.
		{
			const Eigen::Vector3d a(1, 2, -1);
			const Eigen::Matrix3d r = PointDirectionPose::shortestArcRotation(a, -3.0 * a);
			const Eigen::AngleAxisd turn(r);
			EXPECT_NEAR(turn.angle(), M_PI, 1e-9);
			EXPECT_NEAR(turn.axis().dot(a.normalized()), 0.0, 1e-9);
			EXPECT_TRUE((r * a).isApprox(-a, 1e-9));
			EXPECT_TRUE(PointDirectionPose::shortestArcRotation(Eigen::Vector3d::Zero(), a).isIdentity());
		}
		// A second direction parallel to the target direction: the warning, and still a result.
		{
			PointDirectionPose::Landmarks l;
			l.v1 = Eigen::Vector3d(0, 0, 1);
			l.t0 = Eigen::Vector3d::Zero();
			l.t1 = Eigen::Vector3d(0, 0, 10);
			l.secondDirection = std::make_pair(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 2));
			Log::Capture log;
			EXPECT_TRUE(PointDirectionPose::pose(l));
			EXPECT_EQ(log.count("Second target direction or detector-source line close to parallel to first target direction"), 1u);
		}
	}
}
