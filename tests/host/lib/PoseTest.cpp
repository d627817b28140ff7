#include "host/lib/Pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

using namespace Kestrion;

namespace
{
	Eigen::Matrix3d rotZ(double degrees) { return Eigen::AngleAxisd(degrees * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix(); }

	Eigen::Matrix4d rigid(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 3>(0, 0) = r;
		m.block<3, 1>(0, 3) = t;
		return m;
	}
}

TEST(PoseEuler, ThirdAngleIsTheTurnAboutZ)
{
	const Eigen::Matrix4d m = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 180));
	EXPECT_LT((m.topLeftCorner<3, 3>() - rotZ(180)).norm(), 1e-15);
	EXPECT_EQ(m.col(3), Eigen::Vector4d(1, 2, 3, 1));
	// Angles combine as Rx * Ry * Rz.
	const Eigen::Matrix3d expected = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY()) *
		Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	EXPECT_TRUE(Pose::eulerToRotation(Eigen::Vector3d(0.1, 0.2, 0.3) * 180 / std::numbers::pi).isApprox(expected, 1e-14));
}

TEST(PoseEuler, MatToEulerInvertsEulerToMatForRandomPoses)
{
	std::mt19937 rng(7);
	std::uniform_real_distribution<double> shift(-500, 500);
	std::normal_distribution<double> g;
	for (int k = 0; k < 200; ++k)
	{
		const Eigen::Vector3d t(shift(rng), shift(rng), shift(rng));
		const Eigen::Matrix4d m = rigid(Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix(), t);
		double six[6];
		Pose::matToEuler(m, six);
		EXPECT_LT((Pose::eulerToMat(six) - m).norm(), 1e-9);
	}
	// Gimbal lock: the second angle at +-90 degrees.
	for (double b : {90.0, -90.0})
	{
		const Eigen::Matrix4d m = Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(30, b, 40));
		Eigen::Vector3d t, a;
		Pose::matToEuler(m, t, a);
		EXPECT_LT((Pose::eulerToMat(t, a) - m).norm(), 1e-9);
	}
}

TEST(PoseQuaternion, ConversionOfHalfTurnsAndLargeAngles)
{
	struct Case
	{
		Eigen::Matrix3d rotation;
		Eigen::Vector4d expected;
		double tolerance;
	};
	const Case cases[] = {
		{Eigen::AngleAxisd(std::numbers::pi, Eigen::Vector3d::UnitX()).toRotationMatrix(), {1, 0, 0, 0}, 1e-12},
		{Eigen::AngleAxisd(-3.0, Eigen::Vector3d::UnitZ()).toRotationMatrix(), {0, 0, std::sin(1.5), -std::cos(1.5)}, 1e-12},
		{Eigen::Matrix3d::Identity(), {0, 0, 0, 1}, 0},
	};
	for (const auto& c : cases)
		EXPECT_LT((Pose::rotationToQuaternion(c.rotation) - c.expected).norm(), c.tolerance + 1e-15) << c.rotation;
	// The values of the edge case: about z by -171.9 degrees.
	const Eigen::Vector4d q = Pose::rotationToQuaternion(rotZ(-171.9));
	EXPECT_NEAR(q[2], 0.997, 1e-3);
	EXPECT_NEAR(q[3], -0.071, 1e-3);
}

TEST(PoseQuaternion, AverageTreatsOppositeSignsAsOneRotation)
{
	const Eigen::Vector4d q = Pose::rotationToQuaternion(rotZ(40));
	const Eigen::Vector4d avg = Pose::computeQuaternionAverage({q, -q, q});
	EXPECT_LT((Pose::quaternionToRotation(avg) - rotZ(40)).norm(), 1e-12);
	// Symmetric rotations about one axis average to the middle one.
	const Eigen::Vector4d mid = Pose::computeQuaternionAverage({Pose::rotationToQuaternion(rotZ(10)), Pose::rotationToQuaternion(rotZ(50))});
	EXPECT_LT((Pose::quaternionToRotation(mid) - rotZ(30)).norm(), 1e-12);
	EXPECT_EQ(Pose::computeQuaternionAverage({}), Eigen::Vector4d(0, 0, 0, 1));
}

TEST(PoseAverage, SkipsPosesWithZeroCornerAndAveragesTheRest)
{
	const std::vector<Eigen::Matrix4d> poses = {rigid(rotZ(20), {2, 0, 0}), Eigen::Matrix4d::Zero(), rigid(rotZ(20), {4, 6, -2})};
	const std::vector<int> indices = {0, 1, 2};
	const Eigen::Matrix4d avg = Pose::computeAveragePose(indices.begin(), indices.end(), [&](std::vector<int>::const_iterator& it) { return poses[size_t(*it)]; });
	EXPECT_LT((avg.block<3, 1>(0, 3) - Eigen::Vector3d(3, 3, -1)).norm(), 1e-15);
	EXPECT_LT((avg.block<3, 3>(0, 0) - rotZ(20)).norm(), 1e-12);
	EXPECT_EQ(avg.row(3), Eigen::RowVector4d(0, 0, 0, 1));

	// Plain int indices as iterators, as the frame-index callers use them.
	const Eigen::Matrix4d byIndex = Pose::computeAveragePose(0, 3, [&](int& i) { return poses[size_t(i)]; });
	EXPECT_TRUE(byIndex.isApprox(avg, 1e-15));
}

TEST(PoseAverage, NoUsablePoseGivesIdentityAndEmptyGetterThrows)
{
	EXPECT_EQ(Pose::computeAveragePose(0, 2, [](int&) { return Eigen::Matrix4d::Zero().eval(); }), Eigen::Matrix4d::Identity());
	std::function<Eigen::Matrix4d(int&)> empty;
	EXPECT_THROW(Pose::computeAveragePose(0, 1, empty), std::bad_function_call);
	EXPECT_EQ(Pose::computeAveragePose(0, 0, empty), Eigen::Matrix4d::Identity());
}

TEST(PoseAffine, ZeroValuesAreTheIdentityAndRandomAffinesRoundTrip)
{
	const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
	EXPECT_EQ(Pose::affineToMat(zero, zero, zero, zero, false), Eigen::Matrix4d::Identity());
	// Shear first, then scale, then rotation and translation.
	const Eigen::Matrix4d m = Pose::affineToMat({1, 2, 3}, {0, 0, 90}, {1, 0, 0}, {0.5, 0, 0}, false);
	EXPECT_LT((m * Eigen::Vector4d(1, 0, 0, 1) - Eigen::Vector4d(1, 4, 3, 1)).norm(), 1e-12);
	EXPECT_LT((m * Eigen::Vector4d(0, 1, 0, 1) - Eigen::Vector4d(0, 3, 3, 1)).norm(), 1e-12);

	std::mt19937 rng(3);
	std::uniform_real_distribution<double> u(-0.4, 0.4), angle(-80, 80), shift(-100, 100);
	for (bool asFactor : {false, true})
		for (int k = 0; k < 50; ++k)
		{
			const Eigen::Vector3d t(shift(rng), shift(rng), shift(rng)), a(angle(rng), angle(rng), angle(rng));
			Eigen::Vector3d s(u(rng), u(rng), u(rng));
			if (asFactor)
				s += Eigen::Vector3d::Ones();
			const Eigen::Vector3d h(u(rng), u(rng), u(rng));
			Eigen::Vector3d t2, a2, s2, h2;
			Pose::matToAffine(Pose::affineToMat(t, a, s, h, asFactor), t2, a2, s2, h2, asFactor);
			EXPECT_LT((t2 - t).norm() + (a2 - a).norm() + (s2 - s).norm() + (h2 - h).norm(), 1e-9);
		}
}

TEST(PoseDistribute, CorrectionSpreadsEvenlyAndClosesTheChain)
{
	const auto shift = [](double x) { return Pose::translationMatrix(Eigen::Vector3d(x, 0, 0)); };
	// Identity steps and a translation by 6: the chain walks 2, 4, 6.
	const Pose::MatrixList spread = Pose::distributeMotion2({shift(0), shift(0), shift(0)}, shift(6));
	ASSERT_EQ(spread.size(), 3u);
	for (const auto& step : spread)
		EXPECT_LT((step - shift(2)).norm(), 1e-12);

	// Any steps and rigid correction: the product of the new steps is the old product times D.
	std::mt19937 rng(5);
	std::normal_distribution<double> g;
	const auto randomRigid = [&] {
		return rigid(Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix(), Eigen::Vector3d(g(rng), g(rng), g(rng)) * 20);
	};
	Pose::MatrixList steps{randomRigid(), randomRigid(), randomRigid(), randomRigid()};
	const Eigen::Matrix4d d = randomRigid();
	const Pose::MatrixList result = Pose::distributeMotion2(steps, d);
	Eigen::Matrix4d before = Eigen::Matrix4d::Identity(), after = Eigen::Matrix4d::Identity();
	for (size_t m = 0; m < steps.size(); ++m)
	{
		before = steps[m] * before;
		after = result[m] * after;
	}
	EXPECT_LT((after - before * d).norm(), 1e-9);
	EXPECT_TRUE(Pose::distributeMotion2({}, d).empty());
	// A half turn about z moving x by 4 turns about (2, 0, 0): half of it is the quarter turn there.
	const Eigen::Matrix4d half = Pose::fractionalMotion(rigid(rotZ(180), {4, 0, 0}), 0.5);
	EXPECT_LT((half - rigid(rotZ(90), {2, -2, 0})).norm(), 1e-12);
	// Along a screw: a quarter of the motion taken four times is the motion.
	for (int k = 0; k < 20; ++k)
	{
		const Eigen::Matrix4d m = randomRigid();
		const Eigen::Matrix4d quarter = Pose::fractionalMotion(m, 0.25);
		EXPECT_LT((quarter * quarter * quarter * quarter - m).norm(), 1e-9 * (1 + m.norm()));
	}
	EXPECT_LT((Pose::fractionalMotion(Pose::translationMatrix({3, 6, 9}), 1.0 / 3) - Pose::translationMatrix({1, 2, 3})).norm(), 1e-15);
}
