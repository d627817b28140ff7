#include "tests/support/RawFolderWriter.h"

#include "host/core/PropertiesIO.h"

#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>

namespace Kestrion::TestSupport
{
	Camera circularCamera(double angleDeg, int width, int height, double sourceIso, double sourceDetector, double pixel)
	{
		const double a = angleDeg * std::numbers::pi / 180.0;
		const Eigen::Vector3d source(sourceIso * std::cos(a), sourceIso * std::sin(a), 0.0);
		Eigen::Matrix3d R;
		R.row(0) = Eigen::Vector3d(-std::sin(a), std::cos(a), 0.0);
		R.row(1) = Eigen::Vector3d(0.0, 0.0, -1.0);
		R.row(2) = -source.normalized();
		Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
		K(0, 0) = K(1, 1) = sourceDetector / pixel;
		K(0, 2) = (width - 1) / 2.0;
		K(1, 2) = (height - 1) / 2.0;
		Camera P;
		P.leftCols<3>() = K * R;
		P.col(3) = -K * R * source;
		return P;
	}

	Eigen::Vector2d projectPoint(const Camera& camera, const Eigen::Vector3d& world)
	{
		const Eigen::Vector3d p = camera * world.homogeneous();
		return p.hnormalized();
	}

	void writeRawFrames(const std::filesystem::path& folder, int count, int width, int height, const std::function<std::uint16_t(int, int)>& value)
	{
		std::filesystem::create_directories(folder);
		for (int k = 0; k < count; ++k)
		{
			char name[32];
			std::snprintf(name, sizeof(name), "frame_%04d.raw", k);
			std::vector<std::uint8_t> bytes(static_cast<size_t>(width) * height * 2);
			for (int i = 0; i < width * height; ++i)
			{
				const std::uint16_t v = value(k, i);
				bytes[2 * size_t(i)] = static_cast<std::uint8_t>(v & 0xFF);
				bytes[2 * size_t(i) + 1] = static_cast<std::uint8_t>(v >> 8);
			}
			std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
		}
	}

	void writeCameras(const std::filesystem::path& file, const std::vector<Camera>& cameras)
	{
		std::ofstream out(file);
		out.precision(17);
		for (const auto& P : cameras)
		{
			for (int r = 0; r < 3; ++r)
				for (int c = 0; c < 4; ++c)
					out << P(r, c) << ' ';
			out << '\n';
		}
	}

	void writeMatrices(const std::filesystem::path& file, const std::vector<Eigen::Matrix4d>& matrices)
	{
		std::ofstream out(file);
		out.precision(17);
		for (const auto& m : matrices)
		{
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
					out << m(r, c) << (c == 3 ? '\n' : ' ');
		}
	}

	void writeNumbers(const std::filesystem::path& file, const std::vector<double>& numbers)
	{
		std::ofstream out(file);
		out.precision(17);
		for (double v : numbers)
			out << v << '\n';
	}

	void writeCalibration(const std::filesystem::path& folder, int width, int height, float offset, const std::vector<float>& gains)
	{
		std::filesystem::create_directories(folder);
		auto floatFile = [&](const std::filesystem::path& path, float value) {
			std::vector<float> pixels(static_cast<size_t>(width) * height, value);
			std::ofstream out(path, std::ios::binary);
			out.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size() * sizeof(float)));
		};
		floatFile(folder / "offsetMean.raw", offset);
		for (size_t i = 0; i < gains.size(); ++i)
		{
			char name[32];
			std::snprintf(name, sizeof(name), "gainMean_%02d.raw", int(i));
			floatFile(folder / name, gains[i]);
		}
	}

	void writeParameters(const std::filesystem::path& folder, const Properties& parameters)
	{
		std::filesystem::create_directories(folder);
		PropertiesIO::saveToFile(parameters, (folder / "parameters.xml").string());
	}

	CameraRays::CameraRays(const Camera& camera)
		: m_inverse(camera.leftCols<3>().inverse())
		, m_source(-m_inverse * camera.col(3))
	{
	}

	double CameraRays::ballChord(double column, double row, const Eigen::Vector3d& centre, double radius) const
	{
		// Plain doubles: the writer calls this for every pixel of every frame, and Eigen's small
		// temporaries stay out of line in the sanitizer build.
		const Eigen::Matrix3d& m = m_inverse;
		double d[3];
		for (int i = 0; i < 3; ++i)
			d[i] = m(i, 0) * column + m(i, 1) * row + m(i, 2);
		const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
		const double toCentre[3] = {centre.x() - m_source.x(), centre.y() - m_source.y(), centre.z() - m_source.z()};
		const double along = (toCentre[0] * d[0] + toCentre[1] * d[1] + toCentre[2] * d[2]) / length;
		const double distance2 = toCentre[0] * toCentre[0] + toCentre[1] * toCentre[1] + toCentre[2] * toCentre[2] - along * along;
		return distance2 >= radius * radius ? 0.0 : 2.0 * std::sqrt(radius * radius - distance2);
	}

	std::vector<Camera> writeBallFolder(const std::filesystem::path& folder, const BallAcquisition& ball, int frames, double angleRange)
	{
		std::vector<Camera> cameras;
		std::vector<CameraRays> rays;
		for (int k = 0; k < frames; ++k)
		{
			cameras.push_back(circularCamera(angleRange * k / frames, ball.width, ball.height));
			rays.emplace_back(cameras.back());
		}
		writeRawFrames(folder, frames, ball.width, ball.height, [&](int k, int i) {
			const double chord = rays[size_t(k)].ballChord(i % ball.width, i / ball.width, ball.centre, ball.radius);
			return static_cast<std::uint16_t>(std::lround(ball.air * std::exp(-ball.mu * chord)));
		});
		writeCameras(folder / "matrices.txt", cameras);
		Properties parameters("parameters");
		Properties* geometry = parameters.addSubProperties("Geometry");
		geometry->setParam("matrices", std::string("matrices.txt"));
		geometry->setParam("resProjX", ball.width);
		geometry->setParam("resProjY", ball.height);
		// The acquisition states its distances, so no device defaults (which also turn the volume
		// by their start angle) are put in place of its geometry.
		geometry->setParam("sourceDetDistance", 500.0);
		geometry->setParam("sourcePatDistance", 300.0);
		geometry->setParam("detSizeX", 4.0 * ball.width);
		geometry->setParam("detSizeY", 4.0 * ball.height);
		Properties* recon = parameters.addSubProperties("ReconLoader");
		recon->setParam("airValue", static_cast<int>(ball.air));
		writeParameters(folder, parameters);
		return cameras;
	}
}
