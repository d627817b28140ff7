/*
 * Checks the fits that map one list of 2D points onto another: a closed-form similarity, its
 * robust variant and an affine matrix. The tests push points through a known transform, fit the
 * resulting pairs and compare the answer with that transform. Where the targets are unrelated
 * random points, the reference is instead the closed form applied to chosen triples. Points are
 * paired by index, so source and target must keep the same order. Seeds are fixed, which keeps the
 * inputs the same from run to run.
 */
#include "correction/GridBasedDistortionCorrectionUtils.h"

#include "host/lib/Random.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace
{
	using namespace Kestrion::CT::GridBasedDistortionCorrectionUtils;
	using Points = std::vector<Eigen::Vector2d>;

	Points randomPoints(int n, std::uint64_t seed)
	{
		Kestrion::Random::Generator random(seed);
		Points points;
		for (int k = 0; k < n; ++k)
			points.emplace_back(random.getUniformReal(-10.0, 10.0), random.getUniformReal(-10.0, 10.0));
		return points;
	}

	// Rotates and scales each point before adding the shift, the same order in which the fits'
	// scale, rotation and translation are read back. The matrix may also hold a reflection.
	Points transformed(const Points& source, double scale, const Eigen::Matrix2d& rotation, const Eigen::Vector2d& shift)
	{
		Points target;
		for (const Eigen::Vector2d& p : source)
			target.push_back(scale * rotation * p + shift);
		return target;
	}

	Eigen::Matrix2d rotationOf(double degrees) { return Eigen::Rotation2Dd(degrees * std::numbers::pi / 180.0).toRotationMatrix(); }

	TEST(GridLatticeFits, ClosedFormRecoversSimilarities)
	{
		const Points source = randomPoints(12, 1);
		const ScaleRotationFit shifted = fitScaleAndRotation(source, transformed(source, 1.0, Eigen::Matrix2d::Identity(), {5.0, -3.0}));
		EXPECT_NEAR(shifted.scale, 1.0, 1e-12);
		EXPECT_TRUE(shifted.rotation.isApprox(Eigen::Matrix2d::Identity(), 1e-12));
		EXPECT_NEAR(shifted.translation.x(), 5.0, 1e-12);
		EXPECT_NEAR(shifted.translation.y(), -3.0, 1e-12);

		Eigen::Matrix2d quarter;
		// Written out as exact entries, since the cosine of 90 degrees computed from pi is not
		// exactly zero. It sends (1, 0) to (0, 1).
		quarter << 0.0, -1.0, 1.0, 0.0;
		const ScaleRotationFit turned = fitScaleAndRotation(source, transformed(source, 2.0, quarter, {-7.5, 2.25}));
		EXPECT_NEAR(turned.scale, 2.0, 1e-12);
		EXPECT_LT((turned.rotation - quarter).cwiseAbs().maxCoeff(), 1e-12);
		EXPECT_LT((turned.translation - Eigen::Vector2d(-7.5, 2.25)).cwiseAbs().maxCoeff(), 1e-12);
	}

	// An unmirrored frame must not receive a mirrored lattice however the detections scatter; a
	// frame whose lattice transform is mirrored (a flipped projection) keeps its mirror.
	TEST(GridLatticeFits, HandednessFollowsTheFramesLattice)
	{
		const Points source = randomPoints(10, 2);
		Eigen::Matrix2d mirror;
		mirror << -1.0, 0.0, 0.0, 1.0;
		const Eigen::Matrix2d mirroredRotation = rotationOf(30.0) * mirror;
		const Points target = transformed(source, 1.5, mirroredRotation, {1.0, 2.0});

		// With no handedness given the result must be a proper rotation although the target is
		// mirrored. It cannot match the truth, so only the determinant and orthogonality are
		// checked.
		const ScaleRotationFit proper = fitScaleAndRotation(source, target);
		EXPECT_NEAR(proper.rotation.determinant(), 1.0, 1e-12);
		EXPECT_TRUE((proper.rotation.transpose() * proper.rotation).isIdentity(1e-12));

		Eigen::Matrix3d mirroredLattice = Eigen::Matrix3d::Identity();
		// Handedness must follow the sign of the determinant, not its size: here it is -24 * 24 =
		// -576, and +576 for the proper lattice below.
		mirroredLattice.topLeftCorner<2, 2>() = 24.0 * mirroredRotation;
		ASSERT_EQ(handednessOf(mirroredLattice), Handedness::Mirrored);
		Eigen::Matrix3d properLattice = Eigen::Matrix3d::Identity();
		properLattice.topLeftCorner<2, 2>() = 24.0 * rotationOf(7.0);
		EXPECT_EQ(handednessOf(properLattice), Handedness::Proper);

		const ScaleRotationFit mirrored = fitScaleAndRotation(source, target, handednessOf(mirroredLattice));
		EXPECT_NEAR(mirrored.scale, 1.5, 1e-12);
		EXPECT_LT((mirrored.rotation - mirroredRotation).cwiseAbs().maxCoeff(), 1e-12);
		EXPECT_LT((mirrored.translation - Eigen::Vector2d(1.0, 2.0)).cwiseAbs().maxCoeff(), 1e-12);

		// A proper lattice fitted as mirrored is the mirror image of the truth, not the truth.
		const Points properTarget = transformed(source, 1.5, rotationOf(30.0), {1.0, 2.0});
		EXPECT_NEAR(fitScaleAndRotation(source, properTarget, Handedness::Mirrored).rotation.determinant(), -1.0, 1e-12);
		EXPECT_LT((fitScaleAndRotation(source, properTarget).rotation - rotationOf(30.0)).cwiseAbs().maxCoeff(), 1e-12);
	}

	TEST(GridLatticeFits, RobustFitIgnoresAGrossOutlier)
	{
		const Points source = randomPoints(30, 3);
		const Eigen::Matrix2d rotation = rotationOf(-12.0);
		Points target = transformed(source, 0.75, rotation, {3.0, 4.0});
		// Moves one target by 100 units, while an undisturbed one lies at most about 10.6 from the
		// shift (0.75 times the half diagonal 14.1).
		target[17] += Eigen::Vector2d(80.0, -60.0);

		// Bounds this tight hold only if the displaced pair has no share in the result; merely
		// giving it less weight would miss them.
		const ScaleRotationFit robust = fitScaleAndRotationRobust(source, target);
		EXPECT_NEAR(robust.scale, 0.75, 1e-12);
		EXPECT_LT((robust.rotation - rotation).cwiseAbs().maxCoeff(), 1e-12);
		EXPECT_LT((robust.translation - Eigen::Vector2d(3.0, 4.0)).cwiseAbs().maxCoeff(), 1e-11);

		const ScaleRotationFit closed = fitScaleAndRotation(source, target);
		// Shows that the outlier matters: it moves the mean of the 30 targets by 100 / 30, about
		// 3.3, and the closed form uses every pair.
		EXPECT_GT((closed.translation - Eigen::Vector2d(3.0, 4.0)).norm() + std::abs(closed.scale - 0.75), 1e-2);
	}

	TEST(GridLatticeFits, RobustFitOnThreeAndFourPairs)
	{
		// Unrelated targets leave residuals in any fit. Three pairs offer a single triple, so the
		// robust fit has to equal the closed form on it.
		const Points three = randomPoints(3, 4);
		const Points threeTargets = randomPoints(3, 5);
		const ScaleRotationFit closed = fitScaleAndRotation(three, threeTargets);
		const ScaleRotationFit robust = fitScaleAndRotationRobust(three, threeTargets);
		EXPECT_NEAR(robust.scale, closed.scale, 1e-12);
		EXPECT_LT((robust.rotation - closed.rotation).cwiseAbs().maxCoeff(), 1e-12);
		EXPECT_LT((robust.translation - closed.translation).cwiseAbs().maxCoeff(), 1e-12);

		// Four pairs: the 100 samples cover all four triples, so the winner is the triple whose
		// third-smallest residual is least. Data are chosen where the second-smallest residual would
		// pick another triple, so the test tells the two medians apart.
		bool distinguished = false;
		// Stops at the first seed that separates the two medians. The offset of 1000 keeps target
		// seeds clear of the source seeds 10 to 199.
		for (std::uint64_t seed = 10; seed < 200 && !distinguished; ++seed)
		{
			const Points source = randomPoints(4, seed);
			const Points target = randomPoints(4, seed + 1000);
			int bestThird = -1, bestSecond = -1;
			double third = 0.0, second = 0.0;
			std::vector<ScaleRotationFit> fits;
			for (int skip = 0; skip < 4; ++skip)
			{
				Points s, t;
				for (int k = 0; k < 4; ++k)
					if (k != skip)
					{
						s.push_back(source[static_cast<size_t>(k)]);
						t.push_back(target[static_cast<size_t>(k)]);
					}
				fits.push_back(fitScaleAndRotation(s, t));
				std::vector<double> residuals;
				// Residuals cover all four pairs, including the one left out of the fit. Squared
				// distances sort in the same order as distances.
				for (int k = 0; k < 4; ++k)
					residuals.push_back((target[static_cast<size_t>(k)] - (fits.back().scale * fits.back().rotation * source[static_cast<size_t>(k)] + fits.back().translation)).squaredNorm());
				std::sort(residuals.begin(), residuals.end());
				// For sorted residuals 0.1, 0.2, 0.9, 5 this compares 0.9, while the rival rule
				// below compares 0.2. The index -1 lets the first triple in.
				if (bestThird < 0 || residuals[2] < third)
				{
					bestThird = skip;
					third = residuals[2];
				}
				if (bestSecond < 0 || residuals[1] < second)
				{
					bestSecond = skip;
					second = residuals[1];
				}
			}
			if (bestThird == bestSecond)
				continue;
			distinguished = true;
			const ScaleRotationFit robust4 = fitScaleAndRotationRobust(source, target);
			const ScaleRotationFit& expected = fits[static_cast<size_t>(bestThird)];
			EXPECT_NEAR(robust4.scale, expected.scale, 1e-12) << "seed " << seed;
			EXPECT_LT((robust4.translation - expected.translation).cwiseAbs().maxCoeff(), 1e-12) << "seed " << seed;
		}
		// Without this check the test would pass without comparing anything if no seed separated
		// the medians.
		EXPECT_TRUE(distinguished);
	}

	TEST(GridLatticeFits, AffineFitReproducesThreePairs)
	{
		// The points are not collinear, so their six equations fix all six affine unknowns and the
		// matrix itself can be compared.
		const Points source = {{0.0, 0.0}, {4.0, 1.0}, {-1.0, 3.0}};
		Eigen::Matrix2d a;
		a << 1.3, -0.4, 0.2, 0.9;
		const Eigen::Vector2d b(-2.0, 5.5);
		Points target;
		for (const auto& p : source)
			target.push_back(a * p + b);
		const Eigen::Matrix3d m = fitAffineMatrix(source, target);
		EXPECT_EQ(m.row(2), Eigen::RowVector3d(0.0, 0.0, 1.0));
		for (size_t k = 0; k < 3; ++k)
			EXPECT_LT(((m * source[k].homogeneous()).head<2>() - target[k]).cwiseAbs().maxCoeff(), 1e-12);
		EXPECT_LT((m.topLeftCorner<2, 2>() - a).cwiseAbs().maxCoeff(), 1e-12);

		// Two pairs: underdetermined, the minimum-norm solution still maps both pairs.
		const Points two = {{1.0, 0.0}, {0.0, 2.0}};
		const Points twoTargets = {{3.0, 1.0}, {-1.0, 4.0}};
		// Four equations for six unknowns leave many solutions, so only the mapped points and the
		// last row are checked.
		const Eigen::Matrix3d under = fitAffineMatrix(two, twoTargets);
		EXPECT_EQ(under.row(2), Eigen::RowVector3d(0.0, 0.0, 1.0));
		for (size_t k = 0; k < 2; ++k)
			EXPECT_LT(((under * two[k].homogeneous()).head<2>() - twoTargets[k]).cwiseAbs().maxCoeff(), 1e-12);
	}

	TEST(GridLatticeFits, RefusesUnusablePairLists)
	{
		const Points three = randomPoints(3, 6);
		const Points two = randomPoints(2, 7);
		EXPECT_THROW(fitScaleAndRotation(three, two), std::invalid_argument);
		EXPECT_THROW(fitScaleAndRotationRobust(three, two), std::invalid_argument);
		EXPECT_THROW(fitAffineMatrix(two, three), std::invalid_argument);
		// Three distinct pairs cannot be drawn from two, nor from none.
		EXPECT_THROW(fitScaleAndRotationRobust(two, randomPoints(2, 8)), std::invalid_argument);
		// Equal lengths here, so a check for mismatched lists alone would not refuse this call.
		EXPECT_THROW(fitScaleAndRotationRobust({}, {}), std::invalid_argument);
	}
}
