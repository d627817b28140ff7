// FDK's normalisation without weights is the processor's backprojection of the constant 1; worked
// out by intervals of full coverage and series of the ray density (projectors/ProcessorCoverage.h)
// it must give the voxel-by-voxel backprojection's numbers. The scans are made here from a source,
// a detector and its pixels (not from the projector's own matrices): circular and short orbits with
// jitter, matrices rounded to six digits as scanners write them, a detector offset that truncates
// the field, volumes wider than the field, rows along the detector's border, and a source close
// enough to the volume that rows reach its focal plane and run behind it.
#include "projectors/ProcessorCoverage.h"
#include "tests/support/Orbit.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	/// The value rounded to `digits` significant digits, as "%.6g" writes a matrix.
	double roundedTo(double value, int digits)
	{
		char text[64];
		std::snprintf(text, sizeof(text), "%.*g", digits, value);
		return std::strtod(text, nullptr);
	}

	struct CoverageScan
	{
		Test::Orbit orbit;
		/// Per-frame random motion of the source and detector (mm, radians).
		double jitter = 0.0;
		/// Significant digits of the pixel matrices; 0: as computed.
		int digits = 0;
		/// The volume's centre in the world (mm).
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	};

	/// The frames' constants as the backprojection takes them, from pixel matrices that map a
	/// voxel centre (mm about the volume's centre) to (u w, v w, w), u and v the pixel's column
	/// and row (the first pixel's centre at 0) and w the depth along the detector's normal.
	std::vector<detail::ProcessorBackprojectionFrame> coverageFrames(const CoverageScan& scan, const detail::ProcessorBackprojectionVolume& volume)
	{
		const Test::Orbit& o = scan.orbit;
		std::mt19937 random(7);
		std::normal_distribution<double> noise(0.0, 1.0);
		std::vector<detail::ProcessorBackprojectionFrame> frames;
		for (int k = 0; k < o.frames; ++k)
		{
			Eigen::Matrix4d worldToDetector = o.worldToDetector(k);
			Eigen::Vector3d source = o.sourceInDetector(k);
			if (scan.jitter > 0.0)
			{
				const Eigen::Vector3d turn = scan.jitter * 0.01 * Eigen::Vector3d(noise(random), noise(random), noise(random));
				Eigen::Matrix4d motion = Eigen::Matrix4d::Identity();
				motion.topLeftCorner<3, 3>() = (Eigen::AngleAxisd(turn.norm(), turn.norm() > 0 ? turn.normalized() : Eigen::Vector3d::UnitZ())).toRotationMatrix();
				motion.topRightCorner<3, 1>() = scan.jitter * Eigen::Vector3d(noise(random), noise(random), noise(random));
				worldToDetector = motion * worldToDetector;
				source += scan.jitter * Eigen::Vector3d(noise(random), noise(random), noise(random));
			}
			const double sdd = -source.z();
			Eigen::Matrix3d K;
			K << sdd / o.pixel, 0.0, source.x() / o.pixel + 0.5 * o.width - 0.5, 0.0, sdd / o.pixel, source.y() / o.pixel + 0.5 * o.height - 0.5, 0.0, 0.0, 1.0;
			Eigen::Matrix<double, 3, 4> fromSource = Eigen::Matrix<double, 3, 4>::Zero();
			fromSource.leftCols<3>().setIdentity();
			fromSource.col(3) = -source;
			Eigen::Matrix4d volumeToWorld = Eigen::Matrix4d::Identity();
			volumeToWorld.topRightCorner<3, 1>() = scan.centre;
			Eigen::Matrix<double, 3, 4> P = K * fromSource * worldToDetector * volumeToWorld;
			if (scan.digits > 0)
				P = P.unaryExpr([&](double v) { return roundedTo(v, scan.digits); }).eval();
			const Eigen::Matrix3d A = P.leftCols<3>();
			detail::ProcessorBackprojectionFrame f;
			f.constants.topLeftCorner<3, 3>() = A.transpose();
			f.constants.block<1, 3>(3, 0) = P.col(3).transpose();
			f.constants.topRightCorner<3, 1>() = -A.inverse() * P.col(3);
			f.constants(3, 3) = volume.spacing.prod() * std::abs(A.determinant());
			f.firstSlice = 0;
			f.lastSlice = volume.size.z() - 1;
			// The world's origin, in the volume's coordinates -centre.
			f.isocentreDepth = P.row(2).dot((-scan.centre).homogeneous());
			if (!(f.isocentreDepth > 0.0))
				f.isocentreDepth = P(2, 3);
			frames.push_back(f);
		}
		return frames;
	}

	detail::ProcessorBackprojectionVolume coverageVolume(int w, int h, int d, double spacing)
	{
		const Eigen::Vector3i size(w, h, d);
		const Eigen::Vector3d s = Eigen::Vector3d::Constant(spacing);
		return {size, s, size.cast<double>().cwiseProduct(s)};
	}

	struct CoverageCase
	{
		const char* name;
		CoverageScan scan;
		detail::ProcessorBackprojectionVolume volume;
		bool nearest = false;
		bool atIsocentre = true;
		/// Frames k with k % 3 == 1 reach only the slices up to this one (the localisation's bound).
		int reachedTo = -1;
	};

	std::vector<CoverageCase> coverageCases()
	{
		std::vector<CoverageCase> cases;
		Test::Orbit full;
		full.frames = 40;
		full.width = 72;
		full.height = 56;
		full.pixel = 0.9;
		const auto plain = coverageVolume(30, 26, 20, 1.3);
		cases.push_back({"full scan", {full}, plain});
		cases.push_back({"full scan, nearest", {full}, plain, true});
		cases.push_back({"full scan, voxel's density", {full}, plain, false, false});
		Test::Orbit shortScan = full;
		shortScan.frames = 33;
		shortScan.angleRange = 200.0;
		cases.push_back({"short scan with jitter, rounded", {shortScan, 0.8, 6, Eigen::Vector3d(3.1, -2.2, 1.7)}, plain});
		Test::Orbit jittered = full;
		jittered.sddOf = [](int k) { return 1000.0 * (1.0 + 0.08 * std::sin(0.7 * k)); };
		jittered.offsetOf = [](int k) { return Eigen::Vector2d(2.5 * std::sin(1.3 * k), 1.5 * std::cos(0.4 * k)); };
		cases.push_back({"per-frame geometry, rounded", {jittered, 0.5, 6}, plain, false, true, 11});
		// The detector's centre 22 mm off the source's perpendicular: the field misses one side
		// of the volume in every frame.
		Test::Orbit offset = full;
		offset.offsetOf = [](int) { return Eigen::Vector2d(22.0, 0.0); };
		cases.push_back({"offset detector, rounded", {offset, 0.3, 6}, coverageVolume(44, 44, 24, 1.4)});
		cases.push_back({"offset detector, nearest", {offset, 0.3, 6}, coverageVolume(44, 44, 24, 1.4), true});
		// Wider and taller than the field: many voxels see no frame, rows leave it by the top.
		cases.push_back({"volume beyond the field", {full, 0.4, 6}, coverageVolume(52, 48, 46, 1.5)});
		// The source 30 mm from the axis with the volume 44 mm wide: rows reach the focal plane
		// and run behind the source.
		Test::Orbit close = full;
		close.frames = 24;
		close.sid = 30.0;
		close.sdd = 80.0;
		close.pixel = 0.5;
		cases.push_back({"source inside the volume", {close, 0.0, 6}, coverageVolume(34, 34, 12, 1.3)});
		cases.push_back({"source inside the volume, voxel's density", {close, 0.0, 6}, coverageVolume(34, 34, 12, 1.3), false, false});
		return cases;
	}

	/// The two sums over a slab of slices [first, first + slices) of the volume.
	std::pair<std::vector<float>, std::vector<float>> coverageAndBackprojection(const CoverageCase& c, const std::vector<detail::ProcessorBackprojectionFrame>& frames,
	                                                                           int first, int slices, double constant)
	{
		const Eigen::Vector2d pixels(c.scan.orbit.width, c.scan.orbit.height);
		const size_t n = size_t(c.volume.size.x()) * c.volume.size.y() * slices;
		std::vector<float> coverage(n, 0.0f), backprojection(n, 0.0f);
		detail::addProcessorCoverage(frames, c.volume, pixels, constant, c.nearest, first, slices, coverage.data(), c.atIsocentre);
		detail::addProcessorBackprojection(frames, c.volume, pixels, constant, c.nearest, first, slices, backprojection.data(), nullptr, c.atIsocentre);
		return {coverage, backprojection};
	}
}

TEST(FDKCoverage, EqualsTheBackprojectedConstant)
{
	for (const CoverageCase& c : coverageCases())
	{
		SCOPED_TRACE(c.name);
		auto frames = coverageFrames(c.scan, c.volume);
		if (c.reachedTo >= 0)
			for (size_t k = 1; k < frames.size(); k += 3)
				frames[k].lastSlice = c.reachedTo;
		const int slices = c.volume.size.z();
		const auto [coverage, backprojection] = coverageAndBackprojection(c, frames, 0, slices, 1.0);
		double worst = 0.0;
		int unseen = 0, partial = 0;
		// What one frame adds at the volume's centre: the scale of a frame's share.
		const size_t middle = (size_t(slices / 2) * c.volume.size.y() + c.volume.size.y() / 2) * c.volume.size.x() + c.volume.size.x() / 2;
		const double oneFrame = backprojection[middle] / double(frames.size());
		for (size_t k = 0; k < coverage.size(); ++k)
		{
			const double a = coverage[k], b = backprojection[k];
			unseen += b == 0.0 ? 1 : 0;
			// Voxels that lack a fraction of a frame.
			partial += b > 0.0 && b < backprojection[middle] * (1.0 - 0.3 / frames.size()) ? 1 : 0;
			worst = std::max(worst, std::abs(a - b) / std::max(std::abs(b), 1e-3 * oneFrame));
			ASSERT_EQ(a == 0.0, b == 0.0) << "voxel " << k << ": " << a << " against " << b;
		}
		EXPECT_LT(worst, 2e-6);
		EXPECT_GT(partial, 0);
		if (std::string(c.name).find("beyond") != std::string::npos || std::string(c.name).find("offset") != std::string::npos)
		{
			EXPECT_GT(unseen, 0);
		}
		std::printf("%s: worst relative difference %.3g, %d voxels unseen, %d partly seen\n", c.name, worst, unseen, partial);
	}
}

TEST(FDKCoverage, RowAlongTheDetectorsBorder)
{
	// Frames at angle 0 look along the volume's y axis: a row of voxels (along x) keeps its
	// detector row all along. The detector is moved so that the row at slice 3 falls on the last
	// pixel row's centre (where the share starts to fall), into the band beyond it, and on the
	// band's outer edge (where the share reaches 0).
	const auto volume = coverageVolume(28, 20, 8, 1.0);
	const double zRow = (3 + 0.5) - 0.5 * 8;
	for (const double beyond : {0.0, 0.37, 1.0, -0.5})
		for (const bool nearest : {false, true})
		{
			SCOPED_TRACE("the row " + std::to_string(beyond) + " pixels beyond the last row's centre" + (nearest ? ", nearest" : ""));
			CoverageCase c{"border", {}, volume, nearest};
			Kestrion::Test::Orbit& o = c.scan.orbit;
			o.frames = 3;
			o.angleRange = 2.0;
			o.width = 40;
			o.height = 30;
			o.sid = 400.0;
			o.sdd = 800.0;
			// The voxel row at y = 0 projects with the magnification sdd / sid onto detector row
			// v; the detector's offset (along its columns, which run along the world's -z) puts
			// v at height - 1 + beyond for frame 0 and near it for the others.
			const double magnification = o.sdd / o.sid;
			const double needed = (o.height - 1 + beyond - (0.5 * o.height - 0.5)) * o.pixel;
			o.offsetOf = [=](int) { return Eigen::Vector2d(0.0, -zRow * magnification - needed); };
			const auto frames = coverageFrames(c.scan, volume);
			const auto [coverage, backprojection] = coverageAndBackprojection(c, frames, 0, 8, 2.5);
			int fractional = 0;
			for (size_t k = 0; k < coverage.size(); ++k)
			{
				const double a = coverage[k], b = backprojection[k];
				ASSERT_NEAR(a, b, 2e-6 * std::abs(b)) << "voxel " << k;
				fractional += b > 0.0 ? 1 : 0;
			}
			EXPECT_GT(fractional, 0);
		}
}

TEST(FDKCoverage, SlabsOfTheVolumeAddUpToTheWholeVolume)
{
	// The normalisation of a large volume is made a slab of slices at a time: a slab's rows must
	// be placed by the slab's first slice, as the backprojection places them.
	const CoverageCase c = coverageCases()[4];
	const auto frames = coverageFrames(c.scan, c.volume);
	const int slices = c.volume.size.z();
	const size_t slice = size_t(c.volume.size.x()) * c.volume.size.y();
	const auto whole = coverageAndBackprojection(c, frames, 0, slices, 1.0).second;
	for (const int first : {0, 7, 13})
	{
		const int count = std::min(7, slices - first);
		const auto slab = coverageAndBackprojection(c, frames, first, count, 1.0).first;
		for (size_t k = 0; k < slab.size(); ++k)
			ASSERT_NEAR(slab[k], whole[first * slice + k], 2e-6 * std::abs(whole[first * slice + k])) << "slab from " << first << " voxel " << k;
	}
}
