#pragma once
// Beads painted into a volume of 1 mm voxels about the origin: each voxel holds `full` times the
// part of it inside a bead (4 x 4 x 4 samples), so that the painted beads keep their centres.
#include "host/lib/MemImage.h"

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <vector>

namespace Kestrion::CalibrationFixture
{
	template <class T>
	std::unique_ptr<TypedImage<T>> paintBeads(const std::vector<Eigen::Vector3d>& beads, int nx, int ny, int nz, double radius, double full)
	{
		auto image = std::make_unique<TypedImage<T>>(nx, ny, nz);
		const Eigen::Vector3d origin(0.5 * (nx - 1), 0.5 * (ny - 1), 0.5 * (nz - 1));
		const int reach = int(std::ceil(radius)) + 1;
		for (const Eigen::Vector3d& b : beads)
		{
			const Eigen::Vector3d c = b + origin;
			for (int z = std::max(0, int(c.z()) - reach); z <= std::min(nz - 1, int(c.z()) + reach); ++z)
				for (int y = std::max(0, int(c.y()) - reach); y <= std::min(ny - 1, int(c.y()) + reach); ++y)
					for (int x = std::max(0, int(c.x()) - reach); x <= std::min(nx - 1, int(c.x()) + reach); ++x)
					{
						int in = 0;
						for (int k = 0; k < 64; ++k)
						{
							const Eigen::Vector3d s(x - 0.5 + (k % 4 + 0.5) / 4, y - 0.5 + (k / 4 % 4 + 0.5) / 4, z - 0.5 + (k / 16 + 0.5) / 4);
							in += (s - c).squaredNorm() < radius * radius;
						}
						if (in > 0)
							image->at(x, y, z) = static_cast<T>(image->at(x, y, z) + (std::is_integral_v<T> ? std::round(full * in / 64.0) : full * in / 64.0));
					}
		}
		return image;
	}
}
