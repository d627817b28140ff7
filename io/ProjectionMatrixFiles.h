#pragma once
// Per-frame matrix text files ("P_CV.txt": 3x4 cameras; "P_GL.txt": OpenGL projection times
// model-view; "IsoMatrices.txt": volume poses), one frame per line, and the tracker INI files of a
// navigation system (".dat", one frame each).
//
// The line reader is strict: a line holds exactly one matrix, row by row, its values separated by
// blanks (not tabs); each value is read like strtod (leading white space, the longest number at
// the start, the rest of the piece ignored). Empty lines are skipped. The first bad line fails the
// whole read with an error in the log (category "CT.ProjectionMatrixIoAlgorithm") and no matrices.
//
// Pixel and image coordinates of 3x4 cameras: pixel indices have the first pixel's centre at 0;
// centred image millimetres are x = (p - (w - 1) / 2) * sx (likewise y with h and sy).
#include <Eigen/Core>
#include <Eigen/StdVector>

#include <string>
#include <vector>

namespace Kestrion::CT
{
	class ConeBeamGeometry;

	using Matrix34d = Eigen::Matrix<double, 3, 4>;
	using Matrix34dList = std::vector<Matrix34d, Eigen::aligned_allocator<Matrix34d>>;
	using Matrix4dList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;

	/// Reads a file of 16-value lines; true when at least one matrix was read and no line failed.
	bool readProjectionMatrices(const std::string& path, Matrix4dList& out);
	/// The same for 12-value lines (3x4 cameras).
	bool readProjectionMatrices(const std::string& path, Matrix34dList& out);

	/// The text of a matrix file: one line per matrix, `precision` significant digits (six is the
	/// files' usual form; 17 keeps doubles exactly).
	std::string matrixFileText(const Matrix34dList& matrices, int precision = 6);
	std::string matrixFileText(const Matrix4dList& matrices, int precision = 6);

	/// Adds the frame of a tracker INI file to a legacy geometry (detector size, one projection and
	/// model matrix, rotation centre). Every key is read and checked first: a refused file leaves
	/// the geometry as it was and returns false.
	bool loadIniFormat(const std::string& path, ConeBeamGeometry& geometry, int width, int height);

	/// T, centred image millimetres to pixel indices, for a width x height frame of that spacing.
	Eigen::Matrix3d matrixImageToPixel2D(int width, int height, const Eigen::Vector2d& spacing);
	/// A = T^-1, pixel indices to centred image millimetres.
	Eigen::Matrix3d matrixPixelToImage2D(int width, int height, const Eigen::Vector2d& spacing);
}
