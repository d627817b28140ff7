// Simulated motion: ramps through three levels, jitter with independent draws, and per-frame
// motion matrices in a reference frame.
#include "geometry/MotionUtils.h"
#include "host/core/LogCapture.h"
#include "host/lib/Random.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace Kestrion;
using namespace Kestrion::CT::Utils;

namespace
{
	// Checks the simulated motion against values worked out in the tests. Motion values lie in one
	// flat vector, six per frame, with columns counted from 1, so column c of frame f is at 6 * f
	// + c - 1. Ramp and jitter fill one column, and computeMotion turns the ramp of a column into
	// one matrix per frame. Several buffers start with odd values, so that the checks also show
	// which outputs are overwritten and which are left alone.
	std::vector<double> columnOf(const std::vector<double>& values, int c)
	{
		std::vector<double> out;
		for (size_t k = size_t(c - 1); k < values.size(); k += 6)
			out.push_back(values[k]);
		return out;
	}
}

TEST(MotionUtils, RampFollowsTheSmoothstepThroughThreeLevels)
{
	struct Case
	{
		int column;
		Eigen::Vector3i positions;
		std::vector<double> expected;
	};
	// In the first case frame 3 is halfway from position 2 to 4: t = 0.5 gives s = 0.25 * (3 - 1)
	// = 0.5 and the value 5. Equal positions make a step, so three zeros give the last level from
	// frame 0 on. In the third case the last two positions lie past frame 9, so the ramp ends at
	// 9.72 and level 20 is not reached.
	const Case cases[] = {
		{1, {2, 4, 6}, {0, 0, 0, 5, 10, 15, 20, 20, 20, 20}},
		{4, {0, 0, 0}, std::vector<double>(10, 20.0)},
		{6, {0, 10, 10}, {0, 0.28, 1.04, 2.16, 3.52, 5, 6.48, 7.84, 8.96, 9.72}}, // 10 s, s = t^2 (3 - 2t), t = f / 10
	};
	for (const auto& c : cases)
	{
		std::vector<double> out(60, 7.0);
		Motion::ramp(10, c.column, c.positions, Eigen::Vector3d(0, 10, 20), out);
		const auto values = columnOf(out, c.column);
		for (size_t f = 0; f < 10; ++f)
			EXPECT_NEAR(values[f], c.expected[f], 1e-12) << "column " << c.column << " frame " << f;
		// The buffer started at 7, so zeros here mean that ramp also clears the columns it does
		// not fill.
		for (int other = 1; other <= 6; ++other)
			if (other != c.column)
			{
				EXPECT_EQ(columnOf(out, other), std::vector<double>(10, 0.0));
			}
	}
	// For column 6 the value of frame 9 belongs at index 6 * 9 + 5 = 59, one past the end of this
	// buffer.
	std::vector<double> tooShort(59);
	EXPECT_THROW(Motion::ramp(10, 6, {2, 4, 6}, {0, 10, 20}, tooShort), std::out_of_range);
}

TEST(MotionUtils, JitterDrawsOccurrenceAmplitudeAndSignIndependently)
{
	constexpr int kFrames = 120;
	std::vector<double> out(6 * kFrames);
	Motion::jitter(kFrames, 2, Eigen::Vector3d(30, 1, 2), 17, out);

	// The same three draws per jittering frame, made here with the host generator.
	Random::Generator random(17);
	// About 36 of the 120 frames should jitter, some 18 of them positive and some 25 above 1.3, so
	// the bounds below leave room. The fixed seed makes the counts repeatable.
	int jittered = 0, positive = 0, large = 0;
	for (int f = 0; f < kFrames; ++f)
	{
		double expected = 0.0;
		// The order of the draws matters: a frame without jitter uses up one number and a
		// jittering frame three, so an extra or swapped draw would upset the frames after it.
		if (random.getUniformReal() <= 0.3)
		{
			const double amplitude = 1.0 + random.getUniformReal();
			expected = random.getUniformReal() > 0.5 ? amplitude : -amplitude;
		}
		EXPECT_EQ(out[size_t(6 * f + 1)], expected) << f;
		const double v = out[size_t(6 * f + 1)];
		jittered += v != 0.0;
		positive += v > 0.0;
		large += std::abs(v) > 1.3;
	}
	// With a single draw every jitter at 30 % would be negative and below 1.3.
	EXPECT_GT(jittered, 20);
	EXPECT_GT(positive, 5);
	EXPECT_GT(jittered - positive, 5);
	EXPECT_GT(large, 5);

	std::vector<double> again(6 * kFrames);
	Motion::jitter(kFrames, 2, Eigen::Vector3d(30, 1, 2), 17, again);
	EXPECT_EQ(again, out);

	// At 100 percent no frame may stay at 0. The second buffer starts at 3 and must come out as
	// zeros, so frames without jitter are written too.
	std::vector<double> always(6 * kFrames), never(6 * kFrames, 3.0);
	Motion::jitter(kFrames, 2, Eigen::Vector3d(100, 1, 2), 5, always);
	Motion::jitter(kFrames, 2, Eigen::Vector3d(0, 1, 2), 5, never);
	for (int f = 0; f < kFrames; ++f)
	{
		EXPECT_GE(std::abs(always[size_t(6 * f + 1)]), 1.0);
		EXPECT_LE(std::abs(always[size_t(6 * f + 1)]), 2.0);
	}
	EXPECT_EQ(never, std::vector<double>(6 * kFrames, 0.0));
}

TEST(MotionUtils, ComputeMotionTurnsAboutTheCentreInTheReferenceFrame)
{
	Eigen::Matrix4d R = Eigen::Matrix4d::Identity();
	R.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix();
	R.block<3, 1>(0, 3) = Eigen::Vector3d(5, -2, 8);
	const Eigen::Vector3d centre(0, 0, 100);
	// eval() turns Eigen's zero expression into a real Vector3d, which the braced list needs to
	// have a single element type.
	for (const Eigen::Vector3d& k : {centre, Eigen::Vector3d::Zero().eval()})
	{
		std::vector<Eigen::Matrix4d> out;
		std::vector<double> angles;
		// Column 5 is the second Euler angle: a turn about y.
		ASSERT_TRUE(Motion::computeMotion(out, R, 8, 5, {1, 3, 6}, {0, 10, 20}, k, false, std::nullopt, &angles));
		ASSERT_EQ(out.size(), 8u);
		ASSERT_EQ(angles.size(), 8u);
		// Frame 7 lies after the last position, 6, and holds the last level; frame 2 is halfway
		// between positions 1 and 3 and gets 5.
		EXPECT_EQ(angles[7], 20.0);
		EXPECT_EQ(angles[2], 5.0);
		for (int f = 0; f < 8; ++f)
		{
			Eigen::Matrix4d E = Eigen::Matrix4d::Identity();
			E.block<3, 3>(0, 0) = Eigen::AngleAxisd(angles[size_t(f)] * EIGEN_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
			// This translation keeps k in place, since E k + (k - E k) = k; for k = 0 it vanishes.
			// R * E * R.inverse() then expresses the turn, given in the reference frame, in the
			// outer frame.
			E.block<3, 1>(0, 3) = k - E.block<3, 3>(0, 0) * k;
			EXPECT_TRUE(out[size_t(f)].isApprox(R * E * R.inverse(), 1e-12)) << f;
		}
	}
}

TEST(MotionUtils, ComputeMotionWithoutMotionGivesIdentities)
{
	std::vector<Eigen::Matrix4d> out(3, Eigen::Matrix4d::Constant(2.0));
	std::vector<double> values(2, 9.0);
	// Levels that differ by only 1e-13 count as no motion, so the results are exact and need no
	// tolerance. Both outputs are resized, from 3 and 2 entries to 5.
	ASSERT_TRUE(Motion::computeMotion(out, Eigen::Matrix4d::Identity(), 5, 2, {1, 2, 3}, {0, 0, 1e-13}, Eigen::Vector3d::Zero(), false, std::nullopt, &values));
	EXPECT_EQ(out, std::vector<Eigen::Matrix4d>(5, Eigen::Matrix4d::Identity()));
	EXPECT_EQ(values, std::vector<double>(5, 0.0));
}

TEST(MotionUtils, InvalidConfigurationsAreRefusedAndLeaveTheOutputs)
{
	struct Case
	{
		int column;
		Eigen::Vector3i positions;
		std::vector<std::string> messages;
	};
	const std::string notConfigured = "Motion parameters were not configured properly!";
	// The general message comes first. Bad positions add a second one with the reason, here 12
	// with only ten frames, 4 before 3, and -1; a column outside 1 to 6 adds none.
	const Case cases[] = {
		{0, {1, 2, 3}, {notConfigured}},
		{7, {1, 2, 3}, {notConfigured}},
		{1, {1, 3, 12}, {notConfigured, "The last position value the in motion parameters cannot be larger than the number of frames!"}},
		{1, {4, 3, 5}, {notConfigured, "The position values in the motion parameters should be consecutive or equal!"}},
		{1, {-1, 3, 5}, {notConfigured, "The position values in the motion parameters cannot be negative!"}},
	};
	for (const auto& c : cases)
	{
		std::vector<Eigen::Matrix4d> out(2, Eigen::Matrix4d::Constant(2.0));
		std::vector<double> values(3, 9.0);
		Log::Capture log;
		EXPECT_FALSE(Motion::computeMotion(out, Eigen::Matrix4d::Identity(), 10, c.column, c.positions, {1, 2, 3}, Eigen::Vector3d::Zero(), false, std::nullopt, &values));
		const auto entries = log.entries("CT.Utils", Log::Error);
		ASSERT_EQ(entries.size(), c.messages.size());
		for (size_t k = 0; k < entries.size(); ++k)
			EXPECT_EQ(entries[k].message, c.messages[k]);
		// The sizes 2 and 3 differ from the ten frames, so a resize before the refusal would show
		// here just as a changed value would.
		EXPECT_EQ(out, std::vector<Eigen::Matrix4d>(2, Eigen::Matrix4d::Constant(2.0)));
		EXPECT_EQ(values, std::vector<double>(3, 9.0));
	}
}
