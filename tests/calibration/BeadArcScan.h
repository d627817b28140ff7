#pragma once
// Photon-count projections of a bead phantom over an arc, rendered here from first principles: the
// cameras are chosen (a source circling the world's z axis, a flat detector with square pixels,
// rows running down along -z), and each pixel's value is I0 exp(-mu L), L the summed chords of
// 3 x 3 rays per pixel through the bead spheres. Nothing of the calibration goes into the images.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

namespace Kestrion::CalibrationFixture
{
	struct ArcScanSpec
	{
		int frames = 71;
		double arcDegrees = 210.0;  ///< from the first frame to the last
		int width = 230, height = 170;
		double pixel = 0.6;           ///< mm
		double sourceCentre = 900.0;  ///< mm
		double sourceDetector = 1350.0;
		Eigen::Vector2d principalPoint{116.3, 84.6};
		double beadRadius = 1.5;  ///< mm
		double mu = 0.3;          ///< per mm
		double i0 = 40000.0;
		double noise = 0.005;  ///< relative, Gaussian, fixed seed
		/// World coordinates of phantom coordinates (the mount).
		Eigen::Isometry3d mount = Eigen::Isometry3d::Identity();
		/// (frame, bead) pairs not drawn, as if something dense hid the bead in that frame.
		std::vector<std::pair<int, int>> hidden;
	};

	struct ArcScan
	{
		std::unique_ptr<SharedImageSet> set;
		std::vector<Eigen::Matrix<double, 3, 4>> cameras;  ///< world (mm) to pixels
		std::vector<Eigen::Vector3d> sources;

		Eigen::Vector2d project(int i, const Eigen::Vector3d& world) const { return (cameras[size_t(i)] * world.homogeneous()).hnormalized(); }
	};

	/// The scan of `phantomBeads` (phantom coordinates) mounted by `spec.mount`. The set's nominal
	/// legacy geometry gives the arc (angle range of the frames, first to last).
	inline ArcScan renderArcScan(const std::vector<Eigen::Vector3d>& phantomBeads, const ArcScanSpec& spec)
	{
		ArcScan scan;
		scan.set = CT::Utils::makeConeBeamData();
		const double f = spec.sourceDetector / spec.pixel;
		Eigen::Matrix3d K;
		K << f, 0.0, spec.principalPoint.x(), 0.0, f, spec.principalPoint.y(), 0.0, 0.0, 1.0;
		std::vector<Eigen::Vector3d> beads;
		for (const Eigen::Vector3d& X : phantomBeads)
			beads.push_back(spec.mount * X);
		std::mt19937 random(7);
		std::normal_distribution<double> gauss(0.0, 1.0);
		for (int i = 0; i < spec.frames; ++i)
		{
			const double angle = spec.arcDegrees * std::numbers::pi / 180.0 * i / std::max(1, spec.frames - 1);
			const Eigen::Vector3d source = spec.sourceCentre * Eigen::Vector3d(std::cos(angle), std::sin(angle), 0.0);
			const Eigen::Vector3d z = -source.normalized();
			const Eigen::Vector3d y = -Eigen::Vector3d::UnitZ();
			const Eigen::Vector3d x = y.cross(z);
			Eigen::Matrix3d R;
			R.row(0) = x.transpose();
			R.row(1) = y.transpose();
			R.row(2) = z.transpose();
			Eigen::Matrix<double, 3, 4> Rt;
			Rt << R, -R * source;
			scan.cameras.push_back(K * Rt);
			scan.sources.push_back(source);

			auto image = std::make_unique<TypedImage<std::uint16_t>>(spec.width, spec.height);
			std::vector<double> length(size_t(spec.width) * size_t(spec.height), 0.0);
			const Eigen::Matrix3d toRay = (K * R).inverse();
			for (size_t b = 0; b < beads.size(); ++b)
			{
				if (std::find(spec.hidden.begin(), spec.hidden.end(), std::pair<int, int>(i, int(b))) != spec.hidden.end())
					continue;
				const Eigen::Vector3d& c = beads[b];
				const Eigen::Vector2d centre = (K * (R * c - R * source)).hnormalized();
				const double reach = spec.beadRadius * f / (R * (c - source)).z() + 2.0;
				for (int py = std::max(0, int(centre.y() - reach)); py <= std::min(spec.height - 1, int(centre.y() + reach) + 1); ++py)
					for (int px = std::max(0, int(centre.x() - reach)); px <= std::min(spec.width - 1, int(centre.x() + reach) + 1); ++px)
					{
						double sum = 0.0;
						for (int s = 0; s < 9; ++s)
						{
							const Eigen::Vector3d u = (toRay * Eigen::Vector3d(px - 1.0 / 3.0 + (s % 3) / 3.0, py - 1.0 / 3.0 + (s / 3) / 3.0, 1.0)).normalized();
							const Eigen::Vector3d w = c - source;
							const double d2 = (w - w.dot(u) * u).squaredNorm();
							if (d2 < spec.beadRadius * spec.beadRadius)
								sum += 2.0 * std::sqrt(spec.beadRadius * spec.beadRadius - d2);
						}
						length[size_t(py) * size_t(spec.width) + size_t(px)] += sum / 9.0;
					}
			}
			for (int py = 0; py < spec.height; ++py)
				for (int px = 0; px < spec.width; ++px)
				{
					const double counts = spec.i0 * std::exp(-spec.mu * length[size_t(py) * size_t(spec.width) + size_t(px)]) * (1.0 + spec.noise * gauss(random));
					image->at(px, py) = static_cast<std::uint16_t>(std::clamp(std::lround(counts), 0L, 65535L));
				}
			scan.set->add(std::move(image));
		}
		auto* metadata = CT::Utils::getConeBeamMetadata(*scan.set);
		metadata->p_i0.setValue(spec.i0);
		metadata->geometry().angleRange = spec.arcDegrees;
		return scan;
	}
}
