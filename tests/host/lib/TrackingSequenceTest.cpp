#include "host/lib/TrackingSequence.h"

#include "host/lib/Pose.h"

#include <gtest/gtest.h>

using namespace Kestrion;

namespace
{
	Eigen::Matrix4d pose(double x, double degreesAboutZ)
	{
		return Pose::eulerToMat(Eigen::Vector3d(x, 0, 0), Eigen::Vector3d(0, 0, degreesAboutZ));
	}
}

TEST(TrackingSequence, StampedPosesInterpolateAndHonourTheDelay)
{
	TrackingSequence s;
	EXPECT_EQ(s.matrix(0), Eigen::Matrix4d::Identity());
	EXPECT_EQ(s.matrix(1.0), Eigen::Matrix4d::Identity());
	s.add(pose(0, 0), 10.0);
	s.add(pose(4, 90), 20.0);
	ASSERT_TRUE(s.hasTimestamps());
	EXPECT_EQ(s.size(), 2);
	// Halfway in time: half the translation and half the turn.
	EXPECT_LT((s.matrix(15.0) - pose(2, 45)).norm(), 1e-12);
	// Clamped at the ends.
	EXPECT_LT((s.matrix(0.0) - pose(0, 0)).norm(), 1e-12);
	EXPECT_LT((s.matrix(99.0) - pose(4, 90)).norm(), 1e-12);
	// A sample stamped t stands for t + delay.
	s.setTemporalOffset(5.0);
	EXPECT_LT((s.matrix(20.0) - pose(2, 45)).norm(), 1e-12);

	// Calibration on the right, registration on the left.
	const Eigen::Matrix4d c = pose(1, 10), r = pose(-3, -20);
	s.setCalibration(c);
	s.setRegistration(r);
	EXPECT_LT((s.matrix(1) - r * pose(4, 90) * c).norm(), 1e-12);
	EXPECT_EQ(s.rawMatrix(1), pose(4, 90));
	EXPECT_EQ(s.matrix(2), Eigen::Matrix4d::Identity());

	// An unstamped sample makes the whole sequence unstamped; times then count samples.
	TrackingSequence copy(s);
	copy.add(pose(8, 0));
	EXPECT_FALSE(copy.hasTimestamps());
	EXPECT_TRUE(s.hasTimestamps());
	EXPECT_EQ(copy.kind(), Data::Kind::TrackingSequence);
}
