#pragma once
// Files the io tests write for themselves: a private temporary folder, raw frames, ITEX frames
// and calibration folders.
#include "host/lib/MemImage.h"

#include <Eigen/Dense>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace Kestrion::TestSupport
{
	class TempFolder
	{
	public:
		TempFolder();
		~TempFolder();
		TempFolder(const TempFolder&) = delete;
		TempFolder& operator=(const TempFolder&) = delete;

		const std::filesystem::path& path() const { return m_path; }
		/// A sub-folder, created.
		std::filesystem::path sub(const std::string& name) const;
		std::string operator/(const std::string& name) const { return (m_path / name).string(); }

	private:
		std::filesystem::path m_path;
	};

	/// Distance between two projection matrices up to scale and sign, which is all a camera
	/// defines: both are normalised and the second is turned to the first's side.
	inline double scaleFreeDistance(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b)
	{
		const double sign = a.cwiseProduct(b).sum() < 0 ? -1.0 : 1.0;
		return (a / a.norm() - sign * b / b.norm()).norm();
	}

	void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
	std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);

	/// Little-endian unsigned 16-bit pixels of a w x h frame whose pixel i is value(i).
	std::vector<std::uint8_t> rawFrame(int width, int height, const std::function<std::uint16_t(int)>& value);
	/// An ITEX file: header, `commentLength` comment bytes, then the pixels (none beyond `pixelCount`).
	std::vector<std::uint8_t> itexFile(int width, int height, int commentLength, int imageType, const std::function<std::uint16_t(int)>& value,
		int pixelCount = -1);

	/// The elements of a uint16 image as a vector (for comparisons).
	std::vector<std::uint16_t> pixels(const MemImage& image);
}
