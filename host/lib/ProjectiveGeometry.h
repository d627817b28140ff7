#pragma once
// Pinhole cameras in the two conventions the host uses.
//
// Computer-vision form: P = K [R | t] (3x4) maps homogeneous world points (mm) to homogeneous
// pixel indices, pixel centres on integers, x to the right, y (rows) downwards; the camera looks
// along +z of its frame, its centre is -R^T t. K is upper triangular with K(2, 2) = 1.
//
// OpenGL form: projection * modelview maps world points to clip coordinates whose division by w
// gives normalised device coordinates in [-1, 1] across the image, y upwards; the eye looks along
// -z. An image of width w maps NDC x to the pixel index (x + 1) w / 2 - 0.5, and NDC y to the row
// (1 - y) h / 2 - 0.5, so both forms describe the same rays.
#include <Eigen/Core>

#include <vector>

namespace Kestrion::ProjectiveGeometry
{
	/// Splits P into K, R, t with P proportional to K [R | t]. With `normalise` (the usual call) the
	/// overall sign of P is chosen so that K has positive focal lengths and det R = +1, and K is
	/// scaled to K(2, 2) = 1; without it K keeps the scale of P. Returns false when the left 3x3
	/// block of P is singular or not finite (the outputs are then not meaningful).
	bool decomposeProjectionMatrix(const Eigen::Matrix<double, 3, 4>& P, Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t, bool normalise = true);

	/// The 3x4 pixel-index camera of an OpenGL world-to-clip matrix M for a width x height image.
	void convertOpenGlToComputerVisionProjectionMatrix(const Eigen::Matrix4d& M, int width, int height, Eigen::Matrix<double, 3, 4>& P);
	Eigen::Matrix<double, 3, 4> convertOpenGlToComputerVisionProjectionMatrix(const Eigen::Matrix4d& M, int width, int height);

	/// The OpenGL projection and modelview of the camera K [R | t] for a width x height image, with
	/// the given near and far planes (distances along the viewing direction). The modelview is the
	/// rigid world-to-eye transform; projection * modelview converted back with the function above
	/// gives K [R | t] up to scale. `unused` is kept for the host signature.
	void convertComputerVisionToOpenGlProjectionMatrix(const Eigen::Matrix3d& K, const Eigen::Matrix3d& R, const Eigen::Vector3d& t, int width, int height, double nearPlane, double farPlane, Eigen::Matrix4d& projection, Eigen::Matrix4d& modelview, bool unused = false);

	/// The eye (camera centre) of the OpenGL world-to-clip matrix M in `source`, and in `point` the
	/// point at distance `depth` from it on the ray through the normalised image point p (0 to 1
	/// across the image, y upwards as in normalised device coordinates). False when M has no finite
	/// camera centre or the ray cannot be formed; the outputs are then not meaningful.
	bool reproject(const Eigen::Matrix4d& M, const Eigen::Vector2d& p, double depth, Eigen::Vector3d& source, Eigen::Vector3d& point);

	/// The OpenGL perspective frustum of the window (left, right, bottom, top) on the near plane;
	/// near and far are distances in front of the eye.
	Eigen::Matrix4d frustumMatrix(double left, double right, double bottom, double top, double nearPlane, double farPlane);

	/// The pinhole camera at `source` whose image of width x height pixels is the rectangle with the
	/// corners c1..c4, given in the order (-x, +y), (+x, +y), (+x, -y), (-x, -y) of the rectangle's
	/// own frame: c1 is the outer corner of the first pixel, c1 -> c2 runs along the rows, c1 -> c4
	/// down the columns. Returns false when the corners do not span a rectangle or the source lies
	/// in its plane.
	bool computeProjectionMatrix(const Eigen::Vector3d& source, const Eigen::Vector3d& c1, const Eigen::Vector3d& c2, const Eigen::Vector3d& c3, const Eigen::Vector3d& c4, int width, int height, Eigen::Matrix3d& K, Eigen::Matrix3d& R, Eigen::Vector3d& t);

	/// The plane homography H (3x3, up to scale) with H (from_i, 1) proportional to (to_i, 1) for
	/// four or more point pairs, by least squares over the pairs; false when fewer than four pairs
	/// are given, their counts differ, or the points do not determine H (three on a line).
	bool computeHomography2D(const std::vector<Eigen::Vector2d>& from, const std::vector<Eigen::Vector2d>& to, Eigen::Matrix3d& H);
}
