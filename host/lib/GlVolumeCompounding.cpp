/*
 * Merges overlapping volumes by pulling values: each output voxel is mapped to the world, then
 * into every input, and the samples found there are averaged. compute first collects the CPU
 * copies, the common box and the finest spacing, then sizes the grid, and only then fills it in
 * parallel. NaN from the sampler means "not covered" and links the two halves. The result stays in
 * the object until takeOutput moves it out.
 */
#include "host/lib/GlVolumeCompounding.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <cmath>
#include <limits>

namespace Kestrion
{
	namespace
	{
		constexpr const char* kCategory = "GlVolumeCompounding";

		/// Trilinear value of the first channel at a continuous pixel position; NaN outside the
		/// pixel centres' hull.
		double sample(const MemImage& mem, const Eigen::Vector3d& p)
		{
			const ImageDescriptor& d = mem.descriptor();
			const Eigen::Vector3i n = d.dimensions();
			Eigen::Vector3i lo;
			Eigen::Vector3d w;
			for (int a = 0; a < 3; ++a)
			{
				if (n[a] == 1)
				{
					// A single pixel has no neighbour to interpolate with, so it counts as
					// covering half a pixel to either side; otherwise a one-slice image would be
					// hit only at exactly 0.
					if (std::abs(p[a]) > 0.5)
						return std::numeric_limits<double>::quiet_NaN();
					lo[a] = 0;
					w[a] = 0.0;
					continue;
				}
				if (p[a] < 0.0 || p[a] > n[a] - 1)
					return std::numeric_limits<double>::quiet_NaN();
				// The cap at n - 2 keeps the upper neighbour in the image: with n = 5 and p = 4,
				// lo is 3 and w is 1, which gives pixel 4 its full weight.
				lo[a] = std::min(int(std::floor(p[a])), n[a] - 2);
				w[a] = p[a] - lo[a];
			}
			double sum = 0.0;
			for (int k = 0; k < 8; ++k)
			{
				const Eigen::Vector3i o(k & 1, (k >> 1) & 1, (k >> 2) & 1);
				double weight = 1.0;
				Eigen::Vector3i q;
				for (int a = 0; a < 3; ++a)
				{
					weight *= o[a] ? w[a] : 1.0 - w[a];
					// Matters for single-pixel axes, where lo + 1 would be outside the image.
					q[a] = std::min(lo[a] + o[a], n[a] - 1);
				}
				// Skipping zero weights keeps a NaN or infinite voxel that has no share in the
				// result from turning the sum into NaN.
				if (weight > 0.0)
					sum += weight * mem.valueAt(mem.index(q.x(), q.y(), q.z()));
			}
			return sum;
		}

		/// Image coordinates (mm, centred) to pixel positions and back.
		Eigen::Matrix4d imageToPixel(const ImageDescriptor& d)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			for (int a = 0; a < 3; ++a)
			{
				m(a, a) = 1.0 / d.spacing[a];
				// Puts 0 mm at the middle of the image: 4 pixels give 1.5, so at 2 mm spacing -3
				// mm falls on pixel 0.
				m(a, 3) = 0.5 * d.dimensions()[a] - 0.5;
			}
			return m;
		}
	}

	GlVolumeCompounding::GlVolumeCompounding(const SharedImageSet& volumes)
		: m_volumes(volumes)
	{
	}

	GlVolumeCompounding::~GlVolumeCompounding() = default;

	bool GlVolumeCompounding::createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 1)
			return false;
		auto* set = dynamic_cast<SharedImageSet*>(data.get(0));
		if (!set || set->empty())
			return false;
		for (int i = 0; i < set->size(); ++i)
			if (!set->get(i) || set->get(i)->descriptor().width <= 0)
				return false;
		// The new object keeps a reference to the set, which therefore has to outlive it.
		if (out)
			*out = new GlVolumeCompounding(*set);
		return true;
	}

	void GlVolumeCompounding::compute()
	{
		// Set before any check, so that each early return leaves Unusable and no output from an
		// earlier run.
		m_status = Unusable;
		m_output.reset();
		std::vector<const MemImage*> mems;
		Eigen::AlignedBox3d box;
		double spacing = std::numeric_limits<double>::infinity();
		for (int i = 0; i < m_volumes.size(); ++i)
		{
			SharedImage* image = m_volumes.get(i);
			const MemImage* mem = image ? image->mem() : nullptr;
			if (!mem)
			{
				Log::log(Log::Error, kCategory, "An image has no contents");
				return;
			}
			mems.push_back(mem);
			const ImageDescriptor& d = image->descriptor();
			const Eigen::Vector3d half = 0.5 * d.extent();
			// All eight corners are needed because a rotated image can reach the world box's sides
			// with any of them; the bits of k pick the signs.
			for (int k = 0; k < 8; ++k)
			{
				const Eigen::Vector3d corner((k & 1) ? half.x() : -half.x(), (k & 2) ? half.y() : -half.y(), (k & 4) ? half.z() : -half.z());
				box.extend((image->matrixToWorld() * corner.homogeneous()).head<3>());
			}
			spacing = std::min(spacing, d.spacing.minCoeff());
		}
		// Also catches an empty set, whose spacing is still infinite, before the empty box is
		// used.
		if (!(spacing > 0.0) || !std::isfinite(spacing))
			return;
		const Eigen::Vector3d size = box.sizes() / spacing;
		Eigen::Vector3i n;
		// The 1e-9 absorbs rounding: a size of 10.0000000001 gives 10 voxels, not 11. A flat box
		// still gets one voxel.
		for (int a = 0; a < 3; ++a)
			n[a] = std::max(1, int(std::ceil(size[a] - 1e-9)));
		// Multiplied as double because the product of three ints could overflow before the
		// comparison.
		if (double(n.x()) * n.y() * n.z() > double(maxVoxels))
		{
			Log::log(Log::Error, kCategory, "The compounded volume would be too large");
			return;
		}
		auto out = std::make_unique<TypedImage<float>>(n.x(), n.y(), n.z(), 1);
		ImageDescriptor od = out->descriptor();
		od.spacing = Eigen::Vector3d::Constant(spacing);
		od.isMetric = true;
		out->setDescriptorKeepingLayout(od);
		// The output's image coordinates are centred on the box.
		Eigen::Matrix4d outToWorld = Eigen::Matrix4d::Identity();
		outToWorld.block<3, 1>(0, 3) = box.center();
		const Eigen::Matrix4d outPixelToWorld = outToWorld * imageToPixel(od).inverse();
		std::vector<Eigen::Matrix4d> worldToPixel;
		for (int i = 0; i < m_volumes.size(); ++i)
			worldToPixel.push_back(imageToPixel(m_volumes.get(i)->descriptor()) * m_volumes.get(i)->matrixFromWorld());
		float* values = out->data();
#pragma omp parallel for schedule(static)
		for (int z = 0; z < n.z(); ++z)
			for (int y = 0; y < n.y(); ++y)
				for (int x = 0; x < n.x(); ++x)
				{
					const Eigen::Vector4d world = outPixelToWorld * Eigen::Vector4d(x, y, z, 1.0);
					double sum = 0.0;
					int count = 0;
					for (size_t i = 0; i < mems.size(); ++i)
					{
						const double v = sample(*mems[i], (worldToPixel[i] * world).head<3>());
						// Volumes that miss this point do not count in the divisor: samples 10 and
						// 20 give 15, while 10 alone stays 10.
						if (!std::isnan(v))
						{
							sum += v;
							++count;
						}
					}
					values[(std::int64_t(z) * n.y() + y) * n.x() + x] = count ? float(sum / count) : 0.0f;
				}
		auto image = std::make_shared<SharedImage>(std::move(out));
		image->setMatrixToWorld(outToWorld);
		m_output = std::make_unique<SharedImageSet>();
		m_output->add(image);
		m_output->setModality(m_volumes.modality());
		m_status = Success;
	}

	OwningDataList GlVolumeCompounding::takeOutput()
	{
		OwningDataList list;
		list.add(std::move(m_output));
		return list;
	}
}
