#include "host/lib/DistanceVolumeAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshGrid.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrion
{
	namespace
	{
		constexpr const char* logCategory = "DistanceVolumeAlgorithm";

		/// Grids beyond this many voxels are refused rather than allocated.
		constexpr std::int64_t maxVoxels = std::int64_t(1) << 28;

		bool fill(const Mesh& mesh, SharedImage& target, bool signedDistance, double limit)
		{
			const ImageDescriptor& d = target.descriptor();
			MemImage* mem = target.mem();
			auto* typed = TypedImage<float>::cast(mem);
			if (!typed || d.channels != 1)
			{
				Log::log(Log::Error, logCategory, "Distances need an image of one float channel, not " + d.toString() + ".");
				return false;
			}
			if (d.size() > maxVoxels)
			{
				Log::log(Log::Error, logCategory, "The distance volume of " + d.toString() + " is too large.");
				return false;
			}
			const MeshGrid grid(mesh, target.descriptorWorld());
			std::vector<float> distances = grid.distances();
			std::vector<std::uint8_t> inside;
			if (signedDistance)
				inside = grid.insideLabels();
			for (size_t i = 0; i < distances.size(); ++i)
			{
				float v = std::min(distances[i], float(limit));
				if (signedDistance && inside[i])
					v = -v;
				// Stored values go through the image's intensity mapping.
				(*typed)[std::int64_t(i)] = float(d.originalToStorage(v));
			}
			target.setDirtyMem();
			return true;
		}
	}

	DistanceVolumeAlgorithm::DistanceVolumeAlgorithm(const Mesh& mesh)
		: m_mesh(mesh)
	{
		p_spacing.setAttribute("min", "0.001");
	}

	DistanceVolumeAlgorithm::~DistanceVolumeAlgorithm() = default;

	void DistanceVolumeAlgorithm::compute()
	{
		m_status = Error;
		const double s = p_spacing.value();
		const Eigen::AlignedBox3d box = m_mesh.bounds();
		if (!(s > 0.0) || !std::isfinite(s) || box.isEmpty())
		{
			Log::log(Log::Error, logCategory, box.isEmpty() ? "The mesh has no vertices." : "The spacing must be positive.");
			m_status = Unusable;
			return;
		}
		Eigen::Vector3i dims;
		for (int a = 0; a < 3; ++a)
		{
			const double n = std::ceil(box.sizes()[a] / s) + 5.0;
			if (!(n < 65536.0))
			{
				Log::log(Log::Error, logCategory, "The distance volume would be too large.");
				m_status = Unusable;
				return;
			}
			dims[a] = int(n);
		}
		ImageDescriptor d(PixelType::Float, dims);
		d.spacing = Eigen::Vector3d::Constant(s);
		if (d.size() > maxVoxels)
		{
			Log::log(Log::Error, logCategory, "The distance volume would be too large.");
			m_status = Unusable;
			return;
		}
		auto image = std::make_shared<SharedImage>(d);
		image->setMatrixToWorld(m_mesh.matrix() * Eigen::Affine3d(Eigen::Translation3d(box.center())).matrix());
		if (!image->mem() || !fill(m_mesh, *image, p_signedDistance.value(), std::numeric_limits<double>::infinity()))
			return;
		if (p_normalize.value())
		{
			auto& typed = *TypedImage<float>::cast(image->mem());
			float top = 0.0f;
			for (std::int64_t i = 0; i < typed.elementCount(); ++i)
				top = std::max(top, std::abs(typed[i]));
			if (top > 0.0f)
				for (std::int64_t i = 0; i < typed.elementCount(); ++i)
					typed[i] /= top;
			image->setDirtyMem();
		}
		m_output = std::make_unique<SharedImageSet>();
		m_output->add(image);
		m_output->setName(m_mesh.name() + " distance");
		m_status = Success;
	}

	OwningDataList DistanceVolumeAlgorithm::takeOutput()
	{
		return OwningDataList(std::move(m_output));
	}

	bool DistanceVolumeAlgorithm::computeDistanceVolumeGPU(const Mesh& mesh, SharedImage*, SharedImage& target, bool signedDistance, bool fullVolume,
		std::optional<unsigned> maxDistance)
	{
		const double limit = !fullVolume && maxDistance ? double(*maxDistance) : std::numeric_limits<double>::infinity();
		return fill(mesh, target, signedDistance, limit);
	}
}
