// The pose fit of the key-point initialisation: points seen by known cameras under a known pose,
// the fit starting from the identity far from it, are fitted back to that pose; a cancelled fit
// stops before its first step; points on a shot that cannot project say so.
#include "data/DetectorPropertiesDataComponent.h"
#include "geometry/PointProjection.h"
#include "host/lib/Pose.h"
#include "host/lib/Progress.h"
#include "registration/KeyPointPoseFit.h"
#include "tests/registration/RegistrationFixtures.h"

#include <algorithm>
#include <random>

namespace Kestrion::CT::RegistrationTest
{
	namespace
	{
		using KeyPointPoseFitTest = RegistrationFixture;

		const Eigen::Vector3d kTranslation(25.0, -30.0, 20.0);
		const Eigen::Vector3d kAngles(20.0, -25.0, 30.0);

		/// `count` points in a 60 mm cube as the shots' cameras see them under the pose, in an order
		/// that mixes the shots; each shot misses a fifth of the points, a different fifth each.
		std::vector<KeyPointCorrespondence> seenUnder(SharedImageSet& shots, const Eigen::Matrix4d& pose, int count)
		{
			std::mt19937 random(11);
			std::uniform_real_distribution<double> coordinate(-30.0, 30.0);
			std::vector<Eigen::Vector3d> volume, posed;
			for (int k = 0; k < count; ++k)
			{
				volume.emplace_back(coordinate(random), coordinate(random), coordinate(random));
				posed.push_back((pose * volume.back().homogeneous()).head<3>());
			}
			std::vector<KeyPointCorrespondence> out;
			for (int j = 0; j < shots.size(); ++j)
			{
				const std::vector<Eigen::Vector2d> seen = Utils::project(shots, j, posed, ImageMath::ImageCoordinates);
				EXPECT_EQ(seen.size(), posed.size());
				for (size_t k = 0; k < seen.size(); ++k)
					if ((k + size_t(j)) % 5 != 0)
						out.push_back({volume[k], seen[k], j});
			}
			std::shuffle(out.begin(), out.end(), random);
			return out;
		}

		double largestReprojectionError(SharedImageSet& shots, const Eigen::Matrix4d& pose, const std::vector<KeyPointCorrespondence>& points)
		{
			double worst = 0.0;
			for (const auto& c : points)
			{
				const Eigen::Vector3d p = (pose * c.volume.homogeneous()).head<3>();
				worst = std::max(worst, (Utils::project(shots, c.frame, {p}, ImageMath::ImageCoordinates).at(0) - c.shot).norm());
			}
			return worst;
		}
	}

	TEST_F(KeyPointPoseFitTest, AKnownPoseIsRecoveredFromAFarStart)
	{
		struct Case
		{
			const char* name;
			int shots;
			DetectorPropertiesDataComponent::Curvature curvature;
			int points;
		};
		const Case cases[] = {
			{"two shots at right angles", 2, DetectorPropertiesDataComponent::FLAT, 40},
			{"three shots, a few points", 3, DetectorPropertiesDataComponent::FLAT, 6},
			{"two shots on a cylindrical detector", 2, DetectorPropertiesDataComponent::CYLINDRICAL, 40},
		};
		const Eigen::Matrix4d truth = Pose::eulerToMat(kTranslation, kAngles);
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto shots = blankShots(std::vector<Eigen::Vector2i>(size_t(c.shots), Eigen::Vector2i(64, 64)));
			ASSERT_TRUE(shots);
			if (c.curvature != DetectorPropertiesDataComponent::FLAT)
				DetectorPropertiesDataComponent::getOrCreate(*shots).p_curvature.setValue(c.curvature);
			const auto points = seenUnder(*shots, truth, c.points);
			// The start is far from the truth: the identity reprojects points a sixth of the 32 mm
			// image away and more.
			ASSERT_GT(largestReprojectionError(*shots, Eigen::Matrix4d::Identity(), points), 32.0 / 6.0);

			const KeyPointPoseFit fit = fitKeyPointPose(*shots, points);
			EXPECT_EQ(fit.status, LevenbergMarquardt::SmallImprovement);
			EXPECT_FALSE(fit.projectionFailed);
			EXPECT_LT((fit.parameters.head<3>() - kTranslation).cwiseAbs().maxCoeff(), 1e-6) << fit.parameters.transpose();
			EXPECT_LT((fit.parameters.tail<3>() - kAngles).cwiseAbs().maxCoeff(), 1e-6) << fit.parameters.transpose();
			EXPECT_LT(largestReprojectionError(*shots, fit.pose(), points), 1e-6);
		}
	}

	TEST_F(KeyPointPoseFitTest, CancelledOrUnprojectableFitsSaySo)
	{
		auto shots = blankShots({{64, 64}, {64, 64}});
		ASSERT_TRUE(shots);
		auto points = seenUnder(*shots, Pose::eulerToMat(kTranslation, kAngles), 20);

		// Cancelled: no step is taken, the parameters stay at the start.
		Progress cancelled;
		cancelled.cancel();
		const KeyPointPoseFit stopped = fitKeyPointPose(*shots, points, &cancelled);
		EXPECT_EQ(stopped.status, LevenbergMarquardt::Cancelled);
		EXPECT_EQ(stopped.parameters, Eigen::VectorXd::Zero(6));
		EXPECT_EQ(stopped.pose(), Eigen::Matrix4d::Identity());

		// A point on a shot the set does not have, or a negative one: its residuals mean nothing.
		for (const int frame : {2, -1})
		{
			SCOPED_TRACE(frame);
			auto withMissing = points;
			withMissing.push_back({Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Vector2d(0.0, 0.0), frame});
			EXPECT_TRUE(fitKeyPointPose(*shots, withMissing).projectionFailed);
		}
		EXPECT_EQ(fitKeyPointPose(*shots, {}).status, LevenbergMarquardt::Failed);
	}
}
