#pragma once
// Raw CBCT acquisition folders written by the tests (shared: the import, host program and
// reconstruction tests all start from such folders): frame files, "parameters.xml", side files
// and detector calibration folders, from cameras the test knows exactly.
#include "host/core/Properties.h"

#include <Eigen/Core>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Kestrion::TestSupport
{
	using Camera = Eigen::Matrix<double, 3, 4>;

	/// A pinhole camera on a circle of radius `sourceIso` around the world z axis, looking at the
	/// origin, at `angleDeg`; the detector of width x height pixels of `pixel` mm lies
	/// `sourceDetector` mm from the source, centred on the principal ray, rows running along -z.
	Camera circularCamera(double angleDeg, int width, int height, double sourceIso = 300.0, double sourceDetector = 500.0, double pixel = 4.0);
	/// The pixel (column, row) where `camera` sees the world point.
	Eigen::Vector2d projectPoint(const Camera& camera, const Eigen::Vector3d& world);

	/// Writes `count` frame files "frame_NNNN.raw" of width x height unsigned 16-bit pixels;
	/// pixel i of frame k is value(k, i).
	void writeRawFrames(const std::filesystem::path& folder, int count, int width, int height, const std::function<std::uint16_t(int frame, int pixel)>& value);
	/// Side files: cameras as 3 x 4 rows, 4 x 4 matrices row by row, one number per record.
	void writeCameras(const std::filesystem::path& file, const std::vector<Camera>& cameras);
	void writeMatrices(const std::filesystem::path& file, const std::vector<Eigen::Matrix4d>& matrices);
	void writeNumbers(const std::filesystem::path& file, const std::vector<double>& numbers);
	/// A calibration folder: offset map `offset`, `gains.size()` gain maps of constant values.
	void writeCalibration(const std::filesystem::path& folder, int width, int height, float offset, const std::vector<float>& gains);
	void writeParameters(const std::filesystem::path& folder, const Properties& parameters);

	/// A ball of radius `radius` mm and attenuation `mu` per mm at `centre`, seen by every camera:
	/// each pixel holds air * exp(-mu * chord length) of the ray through its centre. Writes the
	/// frames (one per camera), "matrices.txt" and "parameters.xml" with a "Geometry" block naming
	/// them, so that the folder loads as a projection set with these cameras.
	struct BallAcquisition
	{
		int width = 48;
		int height = 40;
		double radius = 30.0;
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		double mu = 0.02;
		double air = 20000.0;
	};
	std::vector<Camera> writeBallFolder(const std::filesystem::path& folder, const BallAcquisition& ball, int frames, double angleRange = 360.0);
	/// The rays of one camera: its centre and the inverse of its 3x3 part, worked out once for
	/// all of a frame's pixels.
	class CameraRays
	{
	public:
		explicit CameraRays(const Camera& camera);
		/// The chord of the ray from the camera's centre through pixel (column, row) in the ball.
		double ballChord(double column, double row, const Eigen::Vector3d& centre, double radius) const;

	private:
		Eigen::Matrix3d m_inverse;
		Eigen::Vector3d m_source;
	};
}
