#pragma once
// The pose fit of the key-point initialisation: the rigid volume pose that best reprojects volume
// points onto their annotations on the shots, found by Levenberg-Marquardt over the six pose
// parameters of Pose::eulerToMat (translation, then Euler angles in degrees) from the identity,
// with a central-difference Jacobian.
//
// Cost: each evaluation of the residuals projects the points of a shot together, so the shot's
// projection (its frame matrix and detector model) is made once per shot and evaluation rather
// than once per point; an evaluation costs a small constant per point. The fit asks the progress
// between iterations whether to stop.
#include "calibration/LevenbergMarquardt.h"

#include <Eigen/Core>

#include <vector>

namespace Kestrion
{
	class Progress;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	struct KeyPointCorrespondence
	{
		/// The volume point, world mm before the pose.
		Eigen::Vector3d volume = Eigen::Vector3d::Zero();
		/// Its annotation on the shot, in image coordinates (mm from the image centre).
		Eigen::Vector2d shot = Eigen::Vector2d::Zero();
		/// The shot (frame of the shot set).
		int frame = 0;
	};

	struct KeyPointPoseFit
	{
		/// The optimiser's result code (LevenbergMarquardt::Result).
		int status = LevenbergMarquardt::Failed;
		/// The six pose parameters reached.
		Eigen::VectorXd parameters = Eigen::VectorXd::Zero(6);
		/// Set when a point could not be projected into its shot (no cone-beam geometry, no such
		/// frame): its residuals are then meaningless.
		bool projectionFailed = false;

		/// The pose of the parameters: shot-world point = pose * volume point.
		Eigen::Matrix4d pose() const;
	};

	/// Fits the pose to the correspondences (at most 400 iterations); stops when `progress` is
	/// cancelled (status Cancelled).
	KeyPointPoseFit fitKeyPointPose(SharedImageSet& shots, const std::vector<KeyPointCorrespondence>& correspondences, Progress* progress = nullptr);
}
