#pragma once
// A grid plate of radio-opaque beads seen through a radial distortion: frames of 512 x 512 float
// pixels of 0.5 mm, centred on the world origin, with a bright circular field of view.
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace Kestrion::Test::GridPlate
{
	constexpr int s_plateFrameSize = 512;
	constexpr double s_plateSpacing = 0.5;
	constexpr double s_platePitch = 15.0;
	constexpr double s_plateBeadRadius = 1.5;
	constexpr double s_plateFieldRadius = 100.0;
	constexpr double s_plateLevel = 1000.0;

	/// The grid plate seen through a radial distortion about the detector centre: a point x of the
	/// plate appears at x (1 + k |x|^2), k chosen so that the farthest bead moves by `cornerShift` mm.
	struct Plate
	{
		Eigen::Matrix3d latticeToWorld = Eigen::Matrix3d::Identity();
		double k = 0.0;

		explicit Plate(double cornerShift)
		{
			const Eigen::Matrix2d r = Eigen::Rotation2Dd(7.0 * std::numbers::pi / 180.0).toRotationMatrix();
			latticeToWorld.topLeftCorner<2, 2>() = s_platePitch * r;
			latticeToWorld.topRightCorner<2, 1>() = Eigen::Vector2d(0.3, -0.2);
			const double corner = bead(4, 4).norm();
			k = cornerShift / (corner * corner * corner);
		}
		Eigen::Vector2d bead(int i, int j) const { return (latticeToWorld * Eigen::Vector3d(i, j, 1.0)).head<2>(); }
		Eigen::Vector2d distort(const Eigen::Vector2d& x) const { return x * (1.0 + k * x.squaredNorm()); }
	};

	/// Frames of the plate: the field of view is bright, beads are balls that darken it by up to
	/// half, 4 x 4 samples per pixel. World (0, 0) is the frame centre.
	inline std::shared_ptr<SharedImage> renderPlate(const Plate& plate)
	{
		ImageDescriptor d(PixelType::Float, s_plateFrameSize, s_plateFrameSize);
		d.spacing = Eigen::Vector3d(s_plateSpacing, s_plateSpacing, 1.0);
		auto mem = std::make_unique<TypedImage<float>>(d);
		const ImageDescriptorWorld world(d);
		std::vector<Eigen::Vector2d> beads;
		for (int j = -4; j <= 4; ++j)
			for (int i = -4; i <= 4; ++i)
				beads.push_back(plate.distort(plate.bead(i, j)));
		// Plain scalars rather than Eigen vectors: the test programs are not optimised, and at -O0
		// each vector operation is a chain of calls (this loop was a third of the tests' time).
		auto coverage = [&](int x, int y, const Eigen::Vector2d* bead) {
			double sum = 0.0;
			for (int sy = 0; sy < 4; ++sy)
				for (int sx = 0; sx < 4; ++sx)
				{
					// The frame is centred on the world origin without rotation.
					const double px = s_plateSpacing * (x - 0.375 + 0.25 * sx - 0.5 * (s_plateFrameSize - 1));
					const double py = s_plateSpacing * (y - 0.375 + 0.25 * sy - 0.5 * (s_plateFrameSize - 1));
					if (std::sqrt(px * px + py * py) > s_plateFieldRadius)
						continue;
					double value = s_plateLevel;
					if (bead)
					{
						const double dx = px - bead->x(), dy = py - bead->y();
						const double q = dx * dx + dy * dy;
						if (q < s_plateBeadRadius * s_plateBeadRadius)
							value *= 1.0 - 0.5 * std::sqrt(1.0 - q / (s_plateBeadRadius * s_plateBeadRadius));
					}
					sum += value;
				}
			return float(sum / 16.0);
		};
		for (int y = 0; y < s_plateFrameSize; ++y)
			for (int x = 0; x < s_plateFrameSize; ++x)
				mem->at(x, y) = coverage(x, y, nullptr);
		// Beads lie far apart: each darkens only the pixels about it.
		for (const Eigen::Vector2d& b : beads)
		{
			const Eigen::Vector3d c = world.worldToPixel(Eigen::Vector3d(b.x(), b.y(), 0.0));
			for (int y = int(c.y()) - 5; y <= int(c.y()) + 5; ++y)
				for (int x = int(c.x()) - 5; x <= int(c.x()) + 5; ++x)
					mem->at(x, y) = coverage(x, y, &b);
		}
		return std::make_shared<SharedImage>(std::move(mem));
	}

	inline std::unique_ptr<SharedImageSet> makeProjections(const std::vector<double>& cornerShifts)
	{
		auto set = std::make_unique<SharedImageSet>();
		set->setModality(Data::Modality::Xray);
		for (double shift : cornerShifts)
			set->add(renderPlate(Plate(shift)));
		return set;
	}

}
