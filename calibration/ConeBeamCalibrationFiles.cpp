// The points file, the result files, "deviceParameters.xml" and the geometric statistics.
#include "calibration/ConeBeamCalibration.h"
#include "calibration/TextNumbers.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/CircleFit.h"

#include <Eigen/LU>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <numeric>
#include <sstream>
#include <system_error>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.Calibration";
		// Thousands of frames of hundreds of points each, with room to spare; a larger file is no
		// points file.
		constexpr std::uint64_t kMaxPointsFileBytes = std::uint64_t(256) << 20;

		bool makeFolder(const std::string& folder)
		{
			std::error_code error;
			if (std::filesystem::is_directory(folder, error))
				return true;
			std::filesystem::create_directories(folder, error);
			return std::filesystem::is_directory(folder, error);
		}
	}

	bool ConeBeamCalibration::saveImagePoints(const std::string& path)
	{
		if (!outputFolder.empty())
		{
			std::error_code error;
			if (!std::filesystem::is_directory(outputFolder, error))
			{
				Log::logLazy(Log::Info, kCategory, [&] { return "Creating directory " + outputFolder; });
				if (!makeFolder(outputFolder))
					Log::log(Log::Error, kCategory, "Error creating directory for calibration results");
			}
		}
		Log::logLazy(Log::Info, kCategory, [&] { return "Saving points to filename" + path; });
		std::string reason;
		if (!writeFileAtomically(path, imagePointsText(), &reason))
		{
			Log::log(Log::Error, kCategory, "Could not write the points file " + path + ": " + reason);
			return false;
		}
		return true;
	}

	std::string ConeBeamCalibration::imagePointsText()
	{
		sortPoints();
		std::ostringstream out;
		out << framePoints.size() << '\n';
		for (const PointList& frame : framePoints)
		{
			out << frame.size() << '\n';
			for (const PointInfo& p : frame)
				out << p.x << ' ' << p.y << ' ' << p.size << ' ' << p.track << '\n';
		}
		return out.str();
	}

	bool ConeBeamCalibration::loadImagePoints(const std::string& path, std::string* reason)
	{
		framePoints.clear();
		std::string text, error;
		if (!readWholeFile(path, text, &error, {}, kMaxPointsFileBytes))
		{
			Log::log(Log::Error, kCategory, "Could not read from file:" + path + " (" + error + ")");
			if (reason)
				*reason = error;
			return false;
		}
		std::istringstream in(text);
		// Nothing is allocated from a count before the data it announces has been read, so a
		// count larger than the file ends at the file's end instead of in a huge allocation.
		auto refuse = [&](const std::string& why) {
			framePoints.clear();
			Log::log(Log::Error, kCategory, "Could not read points from file:" + path + " (" + why + ")");
			if (reason)
				*reason = why;
			return false;
		};
		long long frames = 0;
		if (!TextNumbers::read(in, frames))
			return refuse("no frame count");
		if (frames < 0)
			return refuse("negative frame count");
		std::vector<PointList> points;
		for (long long i = 0; i < frames; ++i)
		{
			long long count = 0;
			if (!TextNumbers::read(in, count))
				return refuse("frame " + std::to_string(i) + " has no point count");
			if (count < 0)
				return refuse("frame " + std::to_string(i) + " has a negative point count");
			PointList frame;
			for (long long k = 0; k < count; ++k)
			{
				PointInfo p{};
				long long track = 0;
				if (!TextNumbers::read(in, p.x) || !TextNumbers::read(in, p.y) || !TextNumbers::read(in, p.size) || !TextNumbers::read(in, track))
					return refuse("point " + std::to_string(k) + " of frame " + std::to_string(i) + " is missing or not a number");
				if (track < 0 || track > std::numeric_limits<std::int32_t>::max())
					return refuse("point " + std::to_string(k) + " of frame " + std::to_string(i) + " has an invalid track");
				p.track = std::int32_t(track);
				frame.push_back(p);
			}
			points.push_back(std::move(frame));
		}
		framePoints = std::move(points);
		sortPoints();
		return true;
	}

	std::optional<ConeBeamCalibration::Statistics> ConeBeamCalibration::computeStatistics() const
	{
		if (rotations.empty())
			return std::nullopt;
		// Only frames that have a whole pose take part.
		const size_t N = std::min({size_t(std::max(0, frameCount)), rotations.size(), translations.size()});
		const double w = imageWidth, h = imageHeight;
		const double s = K(0, 0) * pixelSize;
		std::vector<Eigen::Vector3d> sources(N), detectors(N);
		for (size_t i = 0; i < N; ++i)
		{
			sources[i] = -rotations[i].transpose() * translations[i];
			Eigen::Vector3d d = (K * rotations[i]).inverse() * Eigen::Vector3d(0.5 * w, 0.5 * h, 1.0);
			if (d.squaredNorm() > 0.0)
				d.normalize();
			detectors[i] = sources[i] + s * d;
		}
		Statistics result;
		auto deviations = [&](const std::vector<Eigen::Vector3d>& points, std::vector<double>& radial, std::vector<double>& plane, std::vector<double>& steps) {
			Eigen::Vector3d c;
			double r = 0.0;
			Eigen::Matrix3d M;
			if (!Geometry::fitCircle3D(points, c, r, M, nullptr, false))
				return false;
			for (const Eigen::Vector3d& p : points)
			{
				const Eigen::Vector3d v = M * (p - c);
				radial.push_back(std::hypot(v.x(), v.y()) - r);
				plane.push_back(v.z());
			}
			for (size_t i = 0; i + 1 < points.size(); ++i)
			{
				Eigen::Vector3d a = points[i] - c, b = points[i + 1] - c;
				if (a.squaredNorm() > 0.0)
					a.normalize();
				if (b.squaredNorm() > 0.0)
					b.normalize();
				// Rounding can carry the cosine of two equal directions past 1.
				steps.push_back(std::acos(std::clamp(a.dot(b), -1.0, 1.0)) * 180.0 / std::numbers::pi);
			}
			return true;
		};
		if (!deviations(sources, result.radialDeviationSource, result.planeDeviationSource, result.deltaAngleSource))
			return std::nullopt;
		if (!deviations(detectors, result.radialDeviationDetector, result.planeDeviationDetector, result.deltaAngleDetector))
			return std::nullopt;
		return result;
	}

	std::vector<FileContent> ConeBeamCalibration::resultFiles(const std::string& folder) const
	{
		const std::filesystem::path base(folder);
		std::vector<FileContent> files;
		const auto add = [&](const char* name, const std::function<void(std::ostream&)>& write) {
			std::ostringstream out;
			write(out);
			files.push_back({(base / name).string(), out.str()});
		};
		const size_t frames = std::min(rotations.size(), translations.size());
		add("P.txt", [&](std::ostream& out) {
			for (size_t i = 0; i < frames; ++i)
			{
				Eigen::Matrix<double, 3, 4> Rt;
				Rt << rotations[i], translations[i];
				const Eigen::Matrix<double, 3, 4> P = K * Rt;
				for (int r = 0; r < 3; ++r)
					for (int c = 0; c < 4; ++c)
						out << P(r, c) << ' ';
				out << '\n';
			}
		});
		add("K.txt", [&](std::ostream& out) {
			for (int r = 0; r < 3; ++r)
				for (int c = 0; c < 3; ++c)
					out << K(r, c) << ' ';
		});
		add("R.txt", [&](std::ostream& out) {
			for (const Eigen::Matrix3d& R : rotations)
			{
				for (int r = 0; r < 3; ++r)
					for (int c = 0; c < 3; ++c)
						out << R(r, c) << ' ';
				out << '\n';
			}
		});
		add("t.txt", [&](std::ostream& out) {
			for (size_t i = 0; i < frames; ++i)
				out << translations[i].x() << ' ' << translations[i].y() << ' ' << translations[i].z() << ' ' << '\n';
		});
		add("X.txt", [&](std::ostream& out) {
			for (const Eigen::Vector3d& X : calibratedPoints)
				out << X.x() << ' ' << X.y() << ' ' << X.z() << ' ' << '\n';
		});
		// Two errors, since with the device model the written matrices are not the adjusted ones.
		add("info.txt", [&](std::ostream& out) {
			out << "RMS reprojection error of the bundle adjustment (px): " << bundleAdjustmentError.value_or(meanReprojectionError) << '\n';
			out << "RMS reprojection error of the written matrices (px): " << resultReprojectionError() << '\n';
		});

		Properties root("Properties");
		Properties* geometry = root.addSubProperties("Geometry");
		const Vision::DeviceParameters& d = deviceParameters;
		const std::pair<const char*, double> values[] = {{"angleRange", d.angleRange}, {"angleTilt", d.angleTilt}, {"detOffsetX", d.detOffsetX},
			{"detRotation", d.detRotation}, {"detShearX", d.detShearX}, {"detShearY", d.detShearY}, {"detSizeX", d.detSizeX}, {"detSizeY", d.detSizeY},
			{"angleStart", d.angleStart}, {"reconOffsetX", d.reconOffsetX}, {"reconOffsetY", d.reconOffsetY}, {"reconOffsetZ", d.reconOffsetZ},
			{"reconRotX", d.reconRotX}, {"reconRotY", d.reconRotY}, {"sourceDetDistance", d.sourceDetDistance}, {"sourcePatDistance", d.sourcePatDistance},
			{"reconSize", 196.2}, {"intensityScale", 1.0}};
		for (const auto& [key, value] : values)
			geometry->setParam(key, value);

		const std::optional<Statistics> statistics = computeStatistics();
		if (!statistics)
			Log::log(Log::Error, kCategory, "Failed to compute statistics");
		else if (statistics->deltaAngleSource.empty() || statistics->deltaAngleDetector.empty())
			// One frame has no angle step: there is no mean, minimum or maximum to write.
			Log::log(Log::Warning, kCategory, "Too few frames for angle statistics");
		else
		{
			Properties* block = root.addSubProperties("Statistics");
			auto addStatistics = [&](const std::vector<double>& v, const char* mean, const char* minimum, const char* maximum) {
				block->setParam(mean, std::accumulate(v.begin(), v.end(), 0.0) / double(v.size()));
				block->setParam(minimum, *std::min_element(v.begin(), v.end()));
				block->setParam(maximum, *std::max_element(v.begin(), v.end()));
			};
			addStatistics(statistics->deltaAngleSource, "meanDeltaAngleSource", "minDeltaAngleSource", "maxDeltaAngleSource");
			addStatistics(statistics->deltaAngleDetector, "meanDeltaAngleDetector", "minDeltaAngleDetector", "maxDeltaAngleDetector");
		}
		files.push_back({(base / "deviceParameters.xml").string(), PropertiesIO::saveToString(root)});
		return files;
	}

	bool ConeBeamCalibration::saveCalibration(const std::string& folder) const
	{
		if (!makeFolder(folder))
		{
			Log::log(Log::Error, kCategory, "Error creating directory for calibration results");
			return false;
		}
		std::string reason;
		if (!writeFilesAtomically(resultFiles(folder), &reason))
		{
			Log::log(Log::Error, kCategory, "Could not write the calibration results: " + reason);
			return false;
		}
		return true;
	}

	bool ConeBeamCalibration::saveRunResults()
	{
		const bool existed = std::filesystem::is_directory(outputFolder);
		if (!makeFolder(outputFolder))
		{
			Log::log(Log::Error, kCategory, "Error creating directory for calibration results");
			return false;
		}
		const std::filesystem::path base(outputFolder);
		std::vector<FileContent> files{{(base / "points.txt").string(), imagePointsText()}, {(base / "phantom.txt").string(), phantomText()}};
		for (FileContent& f : resultFiles(outputFolder))
			files.push_back(std::move(f));
		std::string reason;
		if (writeFilesAtomically(files, &reason))
			return true;
		Log::log(Log::Error, kCategory, "Could not write the calibration results: " + reason);
		// A folder made for this run goes again; it holds nothing.
		if (!existed)
		{
			std::error_code ignored;
			std::filesystem::remove(base, ignored);
		}
		return false;
	}
}
