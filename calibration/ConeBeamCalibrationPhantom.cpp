// The phantom's beads: generated from the helix record, read from and written to "phantom.txt".
#include "calibration/ConeBeamCalibration.h"
#include "calibration/TextNumbers.h"

#include "host/core/AtomicFile.h"
#include "host/core/Log.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.Calibration";
		constexpr int kMaxPhantomBeads = ConeBeamCalibration::maxPhantomBeads;
		// Room for the largest phantom with every number written out at full precision and
		// generous spacing; a larger file is no phantom file.
		constexpr std::uint64_t kMaxPhantomFileBytes = std::uint64_t(kMaxPhantomBeads + 1) * 256;

		std::vector<Eigen::Vector3d> helix(int n, double radius, double deltaHeight, double deltaAngle, double startAngle, double startHeight)
		{
			std::vector<Eigen::Vector3d> beads;
			beads.reserve(size_t(n));
			double angle = 0.0;
			for (int i = 0; i < n; ++i)
			{
				const double phi = (angle + startAngle) / 180.0 * M_PI;
				beads.emplace_back(radius * std::cos(phi), radius * std::sin(phi), startHeight - i * deltaHeight);
				angle += deltaAngle;
			}
			return beads;
		}
	}

	void ConeBeamCalibration::setPhantomPoints(const std::vector<Eigen::Vector3d>& points, bool center)
	{
		Log::log(Log::Debug, kCategory, "Set new phantom points");
		phantomPoints = points;
		if (center && !points.empty())
		{
			Eigen::Vector3d mean = Eigen::Vector3d::Zero();
			for (const Eigen::Vector3d& p : points)
				mean += p;
			mean /= double(points.size());
			for (Eigen::Vector3d& p : phantomPoints)
				p -= mean;
		}
	}

	bool ConeBeamCalibration::setPhantom(const Phantom& record)
	{
		if (record.spheres < 1 || record.spheres > kMaxPhantomBeads / (record.doubleHelix ? 2 : 1) || !(record.diameter > 0.0) || !std::isfinite(record.diameter) ||
		    !std::isfinite(record.deltaHeight) || !std::isfinite(record.deltaAngle))
			return false;
		const int n = record.spheres;
		const double r = 0.5 * record.diameter;
		const double h = record.deltaHeight;
		const double top = 0.5 * h * (n - 1);

		std::vector<Eigen::Vector3d> beads = helix(n, r, h, record.deltaAngle, 0.0, top);
		Phantom stored = record;
		stored.custom = false;
		if (record.doubleHelix)
		{
			const std::vector<Eigen::Vector3d> second = helix(n, r, h, record.deltaAngle, 180.0, top - 0.5 * h);
			beads.insert(beads.end(), second.begin(), second.end());
			stored.spheres = 2 * n;
			std::vector<std::pair<int, double>> order;
			order.reserve(beads.size());
			for (size_t i = 0; i < beads.size(); ++i)
				order.emplace_back(int(i), beads[i].z());
			std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
			std::vector<Eigen::Vector3d> sorted;
			sorted.reserve(beads.size());
			for (const auto& entry : order)
				sorted.push_back(beads[size_t(entry.first)]);
			beads = std::move(sorted);
		}

		// Turn the phantom about z so that its lowest bead lies on -y. The test below compares the
		// absolute cosine, so a lowest bead on +x ends on +y instead (the turn by +theta already
		// passes it). That result is kept on purpose: stored phantoms, the documented examples
		// and the alignment of calibration results to the phantom all rest on this frame.
		Eigen::Vector2d d = beads.back().head<2>();
		if (d.squaredNorm() > 0.0)
			d.normalize();
		const Eigen::Vector2d down(0.0, -1.0);
		const double theta = std::acos(std::clamp(d.dot(down), -1.0, 1.0));
		const Eigen::Matrix3d plus = Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		const Eigen::Matrix3d minus = Eigen::AngleAxisd(-theta, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		Eigen::Vector2d u = (plus * Eigen::Vector3d(d.x(), d.y(), 0.0)).head<2>();
		if (u.squaredNorm() > 0.0)
			u.normalize();
		const Eigen::Matrix3d& turn = 1.0 - std::abs(u.dot(down)) < 1e-10 ? plus : minus;
		for (Eigen::Vector3d& bead : beads)
			bead = turn * bead;

		phantom = stored;
		setPhantomPoints(beads, false);
		return true;
	}

	bool ConeBeamCalibration::setPhantom(const std::string& path, std::string* reason)
	{
		const auto refuse = [&](const std::string& why) {
			Log::log(Log::Error, kCategory, "Could not read the phantom file " + path + ": " + why);
			if (reason)
				*reason = why;
			return false;
		};
		std::string text, error;
		if (!readWholeFile(path, text, &error, {}, kMaxPhantomFileBytes))
			return refuse(error);
		std::istringstream in(text);
		if (TextNumbers::atEnd(in))
			return refuse("it is empty");
		int n = 0;
		if (!TextNumbers::read(in, n))
			return refuse("it does not start with a bead count");
		if (n < 1 || n > kMaxPhantomBeads)
			return refuse("its bead count is outside 1 to " + std::to_string(kMaxPhantomBeads));
		std::vector<Eigen::Vector3d> beads(size_t(n), Eigen::Vector3d::Zero());
		for (size_t i = 0; i < beads.size(); ++i)
			if (!TextNumbers::read(in, beads[i].x()) || !TextNumbers::read(in, beads[i].y()) || !TextNumbers::read(in, beads[i].z()))
				return refuse("bead " + std::to_string(i + 1) + " of " + std::to_string(n) + " is missing or not three finite numbers");
		phantom.custom = true;
		phantom.spheres = n;
		phantomFile = path;
		setPhantomPoints(beads, false);
		return true;
	}

	std::string ConeBeamCalibration::phantomText() const
	{
		std::ostringstream out;
		out << phantomPoints.size() << "\n";
		for (const Eigen::Vector3d& p : phantomPoints)
			out << p.x() << " " << p.y() << "  " << p.z() << "\n";
		return out.str();
	}

	bool ConeBeamCalibration::savePhantom(const std::string& path) const
	{
		if (!outputFolder.empty())
		{
			const std::filesystem::path folder(outputFolder);
			std::error_code error;
			if (!std::filesystem::is_directory(folder, error))
			{
				Log::log(Log::Info, kCategory, "Creating directory " + outputFolder);
				std::filesystem::create_directories(folder, error);
				if (!std::filesystem::is_directory(folder, error))
					Log::log(Log::Error, kCategory, "Error creating directory for saving phantom");
			}
		}
		std::string reason;
		if (!writeFileAtomically(path, phantomText(), &reason))
		{
			Log::log(Log::Error, kCategory, "Could not write the phantom file " + path + ": " + reason);
			return false;
		}
		return true;
	}
}
