#include "projectors/ProcessorBackprojection.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace Kestrion::CT
{
	namespace
	{
		/// A circular scan about the volume's z axis as a scanner's matrix file holds it: each
		/// frame's voxel-to-pixel matrix (about the volume's centre, in mm) with its entries
		/// written by `format` ("%g": six significant digits, "%.17g": all), optionally a trace
		/// of z in the column coordinate such as rounded matrices carry, and a detector turned
		/// about its principal ray, whose columns then depend on z.
		struct SharedScan
		{
			int frames = 12, width = 64, height = 48;
			double pixel = 1.2, sid = 150, sdd = 300;
			/// The source's height over the volume's centre: its rays cross the volume's slices.
			double sourceZ = 9.0;
			const char* format = "%g";
			double zTrace = 0.0;
			double tilt = 0.0;
		};

		double writtenAs(const char* format, double v)
		{
			char text[40];
			std::snprintf(text, sizeof(text), format, v);
			return std::strtod(text, nullptr);
		}

		/// The frames' constants and bands of noise with hot and dead pixels; even frames reach
		/// every slice, odd ones slices 3 to 6 only.
		std::vector<detail::ProcessorBackprojectionFrame> sharedScanFrames(const SharedScan& s, std::vector<std::vector<float>>& bands, int slices)
		{
			std::mt19937 rng(17);
			std::uniform_real_distribution<float> noise(0.0f, 1.0f);
			std::vector<detail::ProcessorBackprojectionFrame> frames;
			const int stride = s.width + 4;
			for (int i = 0; i < s.frames; ++i)
			{
				const double angle = 2 * M_PI * (i + 0.3) / s.frames;
				const Eigen::Vector3d source(s.sid * std::cos(angle), s.sid * std::sin(angle), s.sourceZ);
				const Eigen::Vector3d e(-std::cos(angle), -std::sin(angle), 0.0);
				const Eigen::AngleAxisd turn(s.tilt, e);
				const Eigen::Vector3d a = turn * Eigen::Vector3d(-std::sin(angle), std::cos(angle), 0.0), b = turn * Eigen::Vector3d::UnitZ();
				const double focal = s.sdd / s.pixel, c0 = 0.5 * (s.width - 1) + 1.5, c1 = 0.5 * (s.height - 1);
				Eigen::Matrix<double, 3, 3> M;
				M.row(0) = focal * a.transpose() + c0 * e.transpose();
				M.row(1) = focal * b.transpose() + c1 * e.transpose();
				M.row(2) = e.transpose();
				M(0, 2) += s.zTrace * focal;
				detail::ProcessorBackprojectionFrame f;
				for (int r = 0; r < 3; ++r)
				{
					for (int c = 0; c < 3; ++c)
						f.constants(c, r) = writtenAs(s.format, M(r, c));
					f.constants(3, r) = writtenAs(s.format, -M.row(r).dot(source));
				}
				f.constants.col(3).head<3>() = source;
				f.constants(3, 3) = 1e4;
				f.isocentreDepth = s.sid;
				f.firstSlice = i % 2 ? 3 : 0;
				f.lastSlice = i % 2 ? 6 : slices - 1;
				std::vector<float>& band = bands.emplace_back(std::size_t(stride) * (s.height + 4) + detail::bandSpare, 0.0f);
				for (int y = 0; y < s.height; ++y)
					for (int x = 0; x < s.width; ++x)
					{
						const int k = y * s.width + x;
						band[std::size_t(y + 2) * stride + x + 2] = k % 97 == i ? 40.0f : k % 89 == 3 ? 0.0f : noise(rng);
					}
				f.band = {band.data(), 0, s.height};
				frames.push_back(f);
			}
			return frames;
		}
	}

	// The 256-bit windows take a row's column coordinates, depth and the weights' shared part once
	// for the rows of one y in a block's slices where the frame's columns and depth do not depend on
	// z, and each row's own elsewhere: either way they give what the plain loop gives, for matrices
	// to 17 and to 6 digits, with a trace of z below the floats' rounding, and with columns that
	// move with z by a fraction of a pixel or a turned detector (which must not share); with frames
	// that reach only some of a block's slices, slabs of slice counts that are no multiple of the
	// blocks', rows that end in a partial chunk, windows of 8 and 16 columns, nearest and bilinear
	// lookups, and the constant's sums and the isocentre's density beside the data. Blocks taken
	// along z (one slice per lane, the band by columns) give bit for bit what the windows along x
	// give, whether their lanes look up windows of 16 or 32 rows or gather.
	TEST(ProcessorBackprojectionTest, SlicesSharingColumnsGiveThePlainLoopsBackprojection)
	{
		struct Case
		{
			const char* name;
			SharedScan scan;
			Eigen::Vector3i size;
			double voxel;
			int firstSlice;
		};
		SharedScan sixDigits, allDigits, traced, drifting, tilted, narrow, tall;
		allDigits.format = "%.17g";
		tall.format = "%.17g";
		tall.height = 120;
		// Columns that move with z by some 1e-7 pixel over a block's slices, and by a thousandth.
		traced.zTrace = 2e-8;
		drifting.zTrace = 1e-4;
		tilted.tilt = 0.05;
		narrow.sdd = 180;
		const Case cases[] = {
		    {"6 digits, rows of 70 voxels", sixDigits, {70, 5, 10}, 1.0, 0},
		    {"17 digits, a slab from slice 2", allDigits, {37, 4, 9}, 1.0, 2},
		    {"6 digits with a trace of z", traced, {37, 4, 10}, 1.0, 0},
		    {"columns drifting with z", drifting, {37, 4, 10}, 1.0, 0},
		    {"turned detector", tilted, {70, 5, 10}, 1.0, 0},
		    {"windows of 8 columns", narrow, {61, 6, 7}, 0.5, 1},
		    // Eight slices span more than 31 pixel rows: the lanes along z gather.
		    {"voxels of over four pixels", tall, {21, 4, 9}, 3.1, 0},
		};
		for (const Case& c : cases)
			for (const bool nearest : {false, true})
				for (int mode = 0; mode < 4; ++mode)
				{
					// Values at the voxel's density, at the isocentre's, beside the constant's
					// sums at the voxel's and at the isocentre's.
					const bool sums = mode >= 2, valuesAtIsocentre = mode == 1, sumsAtIsocentre = mode == 3;
					SCOPED_TRACE(std::string(c.name) + (nearest ? ", nearest" : ", bilinear") + ", mode " + std::to_string(mode));
					std::vector<std::vector<float>> bands;
					const int slices = c.size.z() - c.firstSlice;
					const auto frames = sharedScanFrames(c.scan, bands, c.size.z());
					const detail::ProcessorBackprojectionVolume volume{c.size, Eigen::Vector3d::Constant(c.voxel), c.size.cast<double>() * c.voxel};
					const std::size_t voxels = std::size_t(c.size.x()) * c.size.y() * slices;
					// Windows along z where the block allows it, the plain loop, windows along x.
					std::vector<float> got[3][2];
					for (int path = 0; path < 3; ++path)
					{
						detail::setPermutedBackprojectionRows(path != 1);
						detail::setBackprojectionAlongZ(path == 0);
						got[path][0].assign(voxels, 0.5f);
						got[path][1].assign(voxels, 0.25f);
						detail::addProcessorBackprojection(frames, volume, Eigen::Vector2d(c.scan.width, c.scan.height), 1.0, nearest, c.firstSlice, slices,
						                                   got[path][0].data(), sums ? got[path][1].data() : nullptr, valuesAtIsocentre, sumsAtIsocentre);
					}
					detail::setPermutedBackprojectionRows(true);
					detail::setBackprojectionAlongZ(true);
					// Along z the same floats are added in the same order as along x.
					EXPECT_TRUE(got[0][0] == got[2][0]) << "along z against along x";
					for (int k = 0; k < (sums ? 2 : 1); ++k)
					{
						const std::vector<float>& plain = got[1][k];
						double mean = 0.0;
						for (float v : plain)
							mean += std::abs(v - (k ? 0.25 : 0.5)) / double(voxels);
						ASSERT_GT(mean, 0.1) << "output " << k;
						double worst = 0.0;
						for (std::size_t j = 0; j < voxels; ++j)
							worst = std::max(worst, std::abs(double(got[0][k][j]) - plain[j]) / (std::abs(plain[j]) + mean));
						EXPECT_LT(worst, 2e-5) << "output " << k;
					}
				}
	}
}
