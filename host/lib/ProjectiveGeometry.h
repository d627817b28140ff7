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

#include <cstdint>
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

	/// The direct linear fit of a pixel camera: P (3x4, up to scale) with P (X_i, 1) proportional to
	/// (x_i, 1) for six or more pairs, by least squares on Hartley-normalised coordinates. False,
	/// with P untouched, when fewer than six pairs are given, their counts differ, a value is not
	/// finite, or the pairs do not determine P (for example all 3D points on one plane).
	bool computeProjectionMatrix(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x, Eigen::Matrix<double, 3, 4>& P);

	/// The same fit for image points already normalised by the intrinsics (x = K^-1 pixel), with
	/// its two least-squares candidates: P1 spans the best null direction of the linear system and
	/// P2, reported by `second`, the next one when the pairs leave a two-dimensional family of
	/// exact solutions (the next singular value is below 1e-6 of the largest). Both are defined up
	/// to scale and sign. False, with nothing written, under the conditions of the pixel form.
	bool computeProjectionMatrix(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x, Eigen::Matrix<double, 3, 4>& P1,
		Eigen::Matrix<double, 3, 4>& P2, bool& second);

	/// Root mean square of the image distances between x_i and the projection of X_i under P, in
	/// pixels, over all pairs (the shorter list bounds them). 0 for no pairs; a point projected
	/// onto the plane at infinity makes the result infinite.
	double computeReprojectionError(const Eigen::Matrix<double, 3, 4>& P, const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x);

	/// Frames x points visibility, column-major, one byte per entry (non-zero: seen).
	using Visibility = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic>;

	/// Root mean square, over the visible (frame i, point k) pairs, of the distance between the
	/// observation and K (R_i X_k + t_i), in pixels: the same measure as the single-camera form.
	/// The j-th 2D point of frame i belongs to the j-th visible point of frame i in increasing k.
	/// Frames beyond the shortest of the pose lists, the point lists and the rows of `visible`, and
	/// points beyond X or the columns of `visible`, take no part; so do visible pairs whose frame
	/// list has run out of observations. 0 when no pair takes part.
	double computeReprojectionError(const Eigen::Matrix3d& K, const std::vector<Eigen::Matrix3d>& rotations, const std::vector<Eigen::Vector3d>& translations,
		const std::vector<Eigen::Vector3d>& X, const std::vector<std::vector<Eigen::Vector2d>>& x, const Visibility& visible);
}
