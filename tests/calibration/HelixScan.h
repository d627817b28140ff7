#pragma once
// Scans of bead phantoms rendered by the cone-beam simulation (a GL context must be current).
#include "host/core/Properties.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "simulation/ConeBeamSimulation.h"

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <vector>

namespace Kestrion::CalibrationFixture
{
	/// Beads painted into a volume of 1 mm voxels about the origin: each voxel holds `full` times
	/// the part of it inside a bead (4 x 4 x 4 samples), so that the painted beads keep their centres.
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

	/// Photon-count projections of the volume over half a circle (or a full one), `width` x
	/// `height` pixels of 0.5 mm, source 700 mm from the centre and 1200 mm from the detector;
	/// null when the simulation does not produce `frames` frames of that size.
	inline std::unique_ptr<SharedImageSet> renderCircularScan(const SharedImageSet& volume, int frames, int width, int height, bool fullCircle = false)
	{
		CT::ConeBeamSimulation simulation(*volume.get(0), nullptr);
		Properties p;
		p.setParam("width", width);
		p.setParam("height", height);
		p.setParam("frames", frames);
		p.setParam("projType", int(CT::ConeBeamSimulation::PhotonCount));
		p.setParam("geometryPreset", int(fullCircle ? CT::ConeBeamSimulation::FullScan : CT::ConeBeamSimulation::HalfScan));
		Properties* g = p.addSubProperties("geometry");
		g->setParam("detSizeX", 0.5 * width);
		g->setParam("detSizeY", 0.5 * height);
		simulation.configure(&p);
		simulation.compute();
		if (simulation.status() != Algorithm::Success)
			return nullptr;
		auto projections = simulation.takeOutput().extractFirst<SharedImageSet>();
		if (!projections || projections->size() != frames || projections->get(0)->descriptor().width != width ||
			projections->get(0)->descriptor().height != height)
			return nullptr;
		return projections;
	}
}
