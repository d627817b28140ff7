#include "host/lib/ImagePyramid.h"

#include "host/lib/ExplicitMask.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <algorithm>

namespace Kestrion
{
	namespace
	{
		/// Pixel counts of the level below an image of `size` (at least one per axis; axes of one
		/// pixel stay).
		Eigen::Vector3i halvedSize(const Eigen::Vector3i& size)
		{
			Eigen::Vector3i out;
			for (int a = 0; a < 3; ++a)
				out[a] = size[a] > 1 ? size[a] / 2 : size[a];
			return out;
		}

		bool canHalve(const ImageDescriptor& d) { return d.width >= 2 && d.height >= 2; }

		/// The box means of `fine` on the coarse grid.
		std::unique_ptr<MemImage> boxMeans(const MemImage& fine, const Eigen::Vector3i& coarse)
		{
			const ImageDescriptor& d = fine.descriptor();
			const int c = d.channels;
			auto out = std::make_unique<TypedImage<float>>(coarse.x(), coarse.y(), coarse.z(), c);
			const Eigen::Vector3i f = d.dimensions();
			const Eigen::Vector3i factor(f.x() / coarse.x(), f.y() / coarse.y(), f.z() / coarse.z());
			const double count = double(factor.prod());
#pragma omp parallel for schedule(static) if (std::int64_t(coarse.x()) * coarse.y() * coarse.z() >= 128 * 128)
			for (int z = 0; z < coarse.z(); ++z)
				for (int y = 0; y < coarse.y(); ++y)
					for (int x = 0; x < coarse.x(); ++x)
						for (int k = 0; k < c; ++k)
						{
							double sum = 0.0;
							for (int dz = 0; dz < factor.z(); ++dz)
								for (int dy = 0; dy < factor.y(); ++dy)
									for (int dx = 0; dx < factor.x(); ++dx)
										sum += fine.valueAt(fine.index(x * factor.x() + dx, y * factor.y() + dy, z * factor.z() + dz, k));
							out->at(x, y, z, k) = float(sum / count);
						}
			return out;
		}

		/// The mask of the coarse level: resized when the mask allows it, else by a majority of the
		/// fine pixels.
		std::shared_ptr<const Mask> coarseMask(const Mask& mask, const SharedImage& fine, const Eigen::Vector3i& coarse)
		{
			if (auto resized = mask.resizedMask(coarse))
				return std::shared_ptr<const Mask>(std::move(resized));
			const Eigen::Vector3i f = fine.descriptor().dimensions();
			const Eigen::Vector3i factor(f.x() / coarse.x(), f.y() / coarse.y(), f.z() / coarse.z());
			auto out = std::make_shared<ExplicitMask>(coarse, std::uint8_t(0));
			const MemImage* mem = mask.requiresPixelValue() ? const_cast<SharedImage&>(fine).mem() : nullptr;
			for (int z = 0; z < coarse.z(); ++z)
				for (int y = 0; y < coarse.y(); ++y)
					for (int x = 0; x < coarse.x(); ++x)
					{
						int inside = 0;
						for (int dz = 0; dz < factor.z(); ++dz)
							for (int dy = 0; dy < factor.y(); ++dy)
								for (int dx = 0; dx < factor.x(); ++dx)
								{
									const Eigen::Vector3i p(x * factor.x() + dx, y * factor.y() + dy, z * factor.z() + dz);
									float value[4] = {0.f, 0.f, 0.f, 0.f};
									if (mem)
										for (int k = 0; k < std::min(4, mem->descriptor().channels); ++k)
											value[k] = float(mem->valueAt(mem->index(p.x(), p.y(), p.z(), k)));
									inside += mask.maskValue(p, value) != 0;
								}
						if (2 * inside >= factor.prod())
							out->setValue(Eigen::Vector3i(x, y, z), 1);
					}
			return out;
		}
	}

	ImagePyramid::ImagePyramid(std::shared_ptr<SharedImage> image)
	{
		m_levels.push_back(std::move(image));
		m_masks.resize(1);
	}

	ImagePyramid::~ImagePyramid() = default;

	void ImagePyramid::createLevels(int n)
	{
		m_levels.resize(1);
		m_masks.resize(1);
		for (int i = 1; i < n; ++i)
		{
			const SharedImage* above = m_levels.back().get();
			if (!above || !canHalve(above->descriptor()))
				break;
			m_levels.push_back(std::make_shared<SharedImage>(std::unique_ptr<MemImage>()));
			m_masks.emplace_back();
			propagateDown(i - 1);
		}
	}

	SharedImage* ImagePyramid::level(int i) const { return levelShared(i).get(); }

	std::shared_ptr<SharedImage> ImagePyramid::levelShared(int i) const
	{
		return i >= 0 && i < levels() ? m_levels[size_t(i)] : nullptr;
	}

	void ImagePyramid::propagateDown(int l)
	{
		if (l < 0 || l + 1 >= levels() || !m_levels[size_t(l)])
			return;
		SharedImage& fine = *m_levels[size_t(l)];
		SharedImage& coarse = *m_levels[size_t(l) + 1];
		const MemImage* mem = fine.mem();
		if (!mem)
			return;
		const ImageDescriptor& d = fine.descriptor();
		const Eigen::Vector3i size = halvedSize(d.dimensions());
		coarse.assign(boxMeans(*mem, size));
		ImageDescriptor cd = coarse.descriptor();
		for (int a = 0; a < 3; ++a)
			cd.spacing[a] = d.spacing[a] * d.dimensions()[a] / size[a];
		cd.isMetric = d.isMetric;
		coarse.setDescriptor(cd);
		coarse.setMatrixToWorld(fine.matrixToWorld());
		const Mask* mask = m_masks[size_t(l)].get();
		m_masks[size_t(l) + 1] = mask ? coarseMask(*mask, fine, size) : nullptr;
	}

	void ImagePyramid::setMask(std::shared_ptr<const Mask> mask) { m_masks[0] = std::move(mask); }

	std::shared_ptr<const Mask> ImagePyramid::mask(int i) const { return i >= 0 && i < int(m_masks.size()) ? m_masks[size_t(i)] : nullptr; }
}
