#pragma once
// The calibration's camera (intrinsics K, world-to-camera R and t, five lens coefficients in the
// order k1, k2, p1, p2, k3) evaluated and estimated through the computer-vision library's camera
// model. Neither function checks its input: the library's exceptions (cv::Exception) reach the
// caller, and calibrateCamera then writes none of its outputs.
#include "host/lib/ImageDescriptor.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <array>
#include <vector>

namespace Kestrion::CT::ConeBeamCalibrationUtils
{
	using Coefficients = std::array<double, 5>;

	struct CalibrationSettings
	{
		/// False: the lens coefficients are held at zero.
		bool estimateDistortion = false;
		/// True: the incoming K is the starting point.
		bool useIntrinsicGuess = false;
		/// True: the object points are turned a quarter turn about x (y onto z) while calibrating,
		/// which the library's initialisation needs for points that lie near a plane of constant z;
		/// the returned poses still refer to the points as passed.
		bool rotateObjectPoints = false;
		/// True: the focal lengths of the incoming K stay fixed.
		bool fixFocalLength = false;
	};

	/// The pixel positions of `points` seen by the distorting camera, in input order.
	std::vector<Eigen::Vector2d> projectAndDistortPoints(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t, const std::vector<Eigen::Vector3d>& points,
	                                                     const Coefficients& coefficients);

	/// Multi-view calibration of one camera with a fixed aspect ratio from the views' point
	/// correspondences; the image's width and height give the image size. Fills K (input as the
	/// guess), the lens coefficients and per view the rotation and translation that map the object
	/// points as passed into camera coordinates. Returns the RMS reprojection error (pixels).
	double calibrateCamera(const ImageDescriptor& image, const std::vector<std::vector<Eigen::Vector3d>>& objectPoints, const std::vector<std::vector<Eigen::Vector2d>>& imagePoints,
	                       Coefficients& coefficients, Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& rotations, std::vector<Eigen::Vector3d>& translations,
	                       const CalibrationSettings& settings);
}
