/*
 * Resamples every frame of a set onto a target grid. For each output pixel it goes through world
 * space back to a source position, reads a value there by nearest or linear sampling, and stores
 * it in the target's pixel type. The result has one frame per input frame in the same order, or is
 * null as soon as one frame or target can't be used.
 */
#include "host/ml/ImageResampler.h"

#include "host/lib/SharedImageSet.h"

#include <cmath>

namespace Kestrion::ML
{
	namespace
	{
		/// Source value of channel c at pixel position p, 0 beyond the image.
		struct Sampler
		{
			const MemImage& mem;
			Eigen::Vector3i size;
			int channels;

			double at(int x, int y, int z, int c) const
			{
				if (x < 0 || y < 0 || z < 0 || x >= size.x() || y >= size.y() || z >= size.z())
					return 0.0;
				const ImageDescriptor& d = mem.descriptor();
				// Channels are interleaved, so the voxel number is multiplied by their count
				// before c is added. The stored number is converted with the source's own mapping,
				// so sampling works on original values.
				return d.storageToOriginal(mem.valueAt(((std::int64_t(z) * size.y() + y) * size.x() + x) * channels + c));
			}

			double linear(const Eigen::Vector3d& p, int c) const
			{
				// floor, not a cast, so that -0.25 gives cell -1 with a fraction of 0.75 instead
				// of cell 0.
				const int x0 = static_cast<int>(std::floor(p.x())), y0 = static_cast<int>(std::floor(p.y())), z0 = static_cast<int>(std::floor(p.z()));
				const double fx = p.x() - x0, fy = p.y() - y0, fz = p.z() - z0;
				double v = 0.0;
				for (int k = 0; k < 8; ++k)
				{
					// The bits of k choose the lower or upper neighbour per axis, and the eight
					// weights add up to 1. Neighbours outside the image count as 0, so values fade
					// out at the border: at x = -0.25, 0.75 of the first pixel remains.
					const double w = (k & 1 ? fx : 1.0 - fx) * (k & 2 ? fy : 1.0 - fy) * (k & 4 ? fz : 1.0 - fz);
					if (w != 0.0)
						v += w * at(x0 + (k & 1), y0 + ((k >> 1) & 1), z0 + ((k >> 2) & 1), c);
				}
				return v;
			}

			double nearest(const Eigen::Vector3d& p, int c) const
			{
				return at(static_cast<int>(std::lround(p.x())), static_cast<int>(std::lround(p.y())), static_cast<int>(std::lround(p.z())), c);
			}
		};
	}

	std::unique_ptr<SharedImageSet> ImageResampler::resample(const SharedImageSet& set, const std::vector<ImageDescriptorWorld>& descriptors, bool nearest) const
	{
		// Either one descriptor serves all frames or there is exactly one per frame.
		if (set.empty() || (descriptors.size() != 1 && descriptors.size() != static_cast<size_t>(set.size())))
			return nullptr;
		auto output = std::make_unique<SharedImageSet>();
		for (int i = 0; i < set.size(); ++i)
		{
			const ImageDescriptorWorld& target = descriptors.size() == 1 ? descriptors.front() : descriptors[static_cast<size_t>(i)];
			const SharedImage* frame = set.get(i);
			const MemImage* mem = frame ? frame->mem() : nullptr;
			if (!mem || !target.descriptor.isValid())
				return nullptr;
			const ImageDescriptor& sd = mem->descriptor();
			ImageDescriptor od = target.descriptor;
			// The target sets grid and pixel type, but the channel count follows the source, as
			// channels are copied one to one.
			od.channels = sd.channels;
			auto result = MemImage::create(od);
			const Sampler sampler{*mem, sd.dimensions(), sd.channels};
			// Output pixel to source pixel coordinates.
			const Eigen::Matrix4d map = ImageDescriptorWorld(sd, frame->matrixToWorld()).worldToPixelMatrix() * ImageDescriptorWorld(od, target.matrixToWorld).pixelToWorldMatrix();
			// Without this case a point at z = 0.5 would round to slice 1, outside the image, and
			// a linear sample at z = 0.3 would lose 30 percent of its value to an empty neighbour.
			// The small tolerance absorbs rounding in the matrices.
			const bool flat = sd.slices == 1;
			const bool integer = isIntegerPixelType(od.pixelType);
			const int W = od.width, H = od.height, D = od.slices, C = od.channels;
			MemImage& out = *result;
#pragma omp parallel for collapse(2) schedule(static)
			for (int z = 0; z < D; ++z)
				for (int y = 0; y < H; ++y)
					for (int x = 0; x < W; ++x)
					{
						Eigen::Vector3d p = (map * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
						// A single slice is a plane, not a slab: within half a slice of it is on it.
						if (flat && std::abs(p.z()) <= 0.5 + 1e-9)
							p.z() = 0.0;
						// Each output pixel has its own range of C elements, so the parallel
						// iterations never write to the same one. The 64-bit cast keeps the
						// product from overflowing int on large volumes.
						const std::int64_t base = ((std::int64_t(z) * H + y) * W + x) * C;
						for (int c = 0; c < C; ++c)
						{
							const double v = nearest ? sampler.nearest(p, c) : sampler.linear(p, c);
							// Converted with the target's mapping, which may differ from the
							// source's; for integer types the stored number, not the original
							// value, is rounded.
							const double stored = od.originalToStorage(v);
							out.setValueAt(base + c, integer ? std::round(stored) : stored);
						}
					}
			auto resampled = std::make_shared<SharedImage>(std::move(result));
			resampled->setMatrixToWorld(target.matrixToWorld);
			output->add(std::move(resampled));
		}
		output->setModality(set.modality());
		output->components().addClonesOf(set.components());
		return output;
	}
}
