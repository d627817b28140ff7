#pragma once
// Parameters of a circular C-arm or CBCT trajectory and their exchange with per-frame projection
// matrices: the cone-beam parameter block of the legacy geometry (distances mm, angles degrees),
// plus the frame count.
//
// Matrices: 3x4 projection matrices map homogeneous world points (mm) to homogeneous pixel
// indices (see host/lib/ProjectiveGeometry.h); 4x4 matrices follow the OpenGL conventions.
#include "data/ConeBeamParameters.h"

#include <Eigen/Core>
#include <Eigen/StdVector>

#include <vector>

namespace Kestrion::Vision
{
	/// The trajectory's global parameters and its frame count.
	struct DeviceParameters : CT::ConeBeamParameters
	{
		int numFrames = 0;
	};

	using ProjectionMatrixList = std::vector<Eigen::Matrix<double, 3, 4>, Eigen::aligned_allocator<Eigen::Matrix<double, 3, 4>>>;
	using Matrix4dList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

	/// Divides every column by its last entry, then sets the last row to 1.
	void homogenizePoints(Eigen::MatrixXd& points);

	/// Hartley normalisation of 3xN homogeneous 2D points: T moves their centroid to the origin and
	/// scales their mean distance from it to sqrt(2); normalised = T * points.
	void normalise2Dpts(const Eigen::MatrixXd& points, Eigen::MatrixXd& normalised, Eigen::Matrix3d& T);

	/// Estimates the trajectory parameters from one 3x4 matrix per frame, in trajectory order: a
	/// circle is fitted through the camera centres and distances, angles and detector offsets are
	/// measured in its frame. Sets numFrames, the detector size (image size times pixel size),
	/// reconSize 0, angleTilt 0 and the estimated values; angleStart and the reconstruction pose
	/// are left as given. The optional outputs receive the circle's centre, radius and rotation.
	///
	/// Returns false, and leaves `dp` and the optional outputs unchanged, when the estimate is not
	/// possible: fewer than three matrices (a circle needs three camera centres), a pixel size or
	/// image size that is not positive, a matrix that cannot be decomposed, camera centres on one
	/// line, or a result that is not finite.
	bool extractDeviceParametersFromProjectionMatrices(const ProjectionMatrixList& matrices, int width, int height, double pixelSize, DeviceParameters& dp,
		Eigen::Vector3d* centre = nullptr, double* radius = nullptr, Eigen::Matrix3d* rotation = nullptr);

	/// The same from OpenGL projection and modelview matrices (one pair per modelview matrix; the
	/// projection list must be at least as long, else false is returned).
	bool extractDeviceParametersFromOpenGLMatrices(const Matrix4dList& projections, const Matrix4dList& modelviews, int width, int height, double pixelSize,
		DeviceParameters& dp, Eigen::Vector3d* centre = nullptr, double* radius = nullptr, Eigen::Matrix3d* rotation = nullptr);

	/// OpenGL projection and modelview of frame `frame` of the trajectory.
	void computeDeviceOpenGLMatrices(int frame, const DeviceParameters& dp, Eigen::Matrix4d& projection, Eigen::Matrix4d& modelview);

	/// The 3x4 pixel-index projection matrix of frame `frame` for a width x height image.
	void computeDeviceProjectionMatrices(int frame, const DeviceParameters& dp, int width, int height, Eigen::Matrix<double, 3, 4>& P);
}
