/*
 * Rasterises a tube into a new single-channel label volume by testing, for one segment of the
 * sampled curve after the other, just the voxels near it. The curve has to be set before
 * compute(), which drops the previous result, takes the grid from the input set, paints and wraps
 * the volume in a new set. takeOutput() moves that set out, so a result can be fetched once per
 * compute().
 */
#include "host/lib/SplineLabelPainterAlgorithm.h"

#include "host/core/Log.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Kestrion
{
	namespace
	{
		// Projects p onto the line through a and b and clamps the foot to the segment, which gives
		// the tube round ends. With a at 0 and b at 10 on the x axis, p = (13, 4, 0) has t = 1.3,
		// clamped to 1, and the result is 9 + 16 = 25. Coinciding ends use t = 0, the distance to
		// a.
		double squaredDistanceToSegment(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
		{
			const Eigen::Vector3d ab = b - a;
			const double l2 = ab.squaredNorm();
			const double t = l2 > 0.0 ? std::clamp((p - a).dot(ab) / l2, 0.0, 1.0) : 0.0;
			return (a + t * ab - p).squaredNorm();
		}
	}

	// The set is kept by reference, so it must still exist when compute() runs.
	SplineLabelPainterAlgorithm::SplineLabelPainterAlgorithm(const SharedImageSet& grid)
		: m_grid(grid)
	{
	}

	// Defined here because deleting the unique_ptr member needs the complete SharedImageSet, which
	// the header only declares.
	SplineLabelPainterAlgorithm::~SplineLabelPainterAlgorithm() = default;

	void SplineLabelPainterAlgorithm::compute()
	{
		// Cleared first so that a failed run does not leave an earlier result to be taken.
		m_output.reset();
		const SharedImage* image = m_grid.get(-1);
		if (!image || !image->descriptor().isValid())
		{
			Log::log(Log::Error, "SplineLabelPainterAlgorithm", "The grid set holds no image");
			m_status = Unusable;
			return;
		}
		ImageDescriptor d = image->descriptor();
		d.pixelType = PixelType::UByte;
		d.channels = 1;
		d.shift = 0.0;
		d.scale = 1.0;
		auto label = MemImage::create(d);
		auto* voxels = static_cast<std::uint8_t*>(label->rawData());
		const ImageDescriptorWorld world(d, image->matrixToWorld());
		const double radius = p_radius.value();
		if (radius > 0.0 && std::isfinite(radius) && !m_spline.empty())
		{
			const double step = p_sampleDistance.value() > 0.0 ? p_sampleDistance.value() : 0.5 * d.spacing.minCoeff();
			std::vector<Eigen::Vector3d> polyline = m_spline.sample(step);
			// A single sample is doubled into a segment of zero length, so the loop over pairs
			// runs once and paints a ball.
			if (polyline.size() == 1)
				polyline.push_back(polyline.front());
			const Eigen::Matrix4d toPixel = world.worldToPixelMatrix();
			const Eigen::Matrix4d toWorld = world.pixelToWorldMatrix();
			const Eigen::Vector3i size = d.dimensions();
			for (size_t k = 1; k < polyline.size(); ++k)
			{
				const Eigen::Vector3d& a = polyline[k - 1];
				const Eigen::Vector3d& b = polyline[k];
				// The voxels of the segment's box widened by the radius, in pixel coordinates.
				Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e300), hi = Eigen::Vector3d::Constant(-1e300);
				// Bits 0 to 2 choose the sign of the offset per axis and bit 3 the end point: 13
				// (binary 1101) is b with +x, -y, +z. All 16 corners are transformed because the
				// grid may be rotated against the world axes.
				for (int corner = 0; corner < 16; ++corner)
				{
					const Eigen::Vector3d end = corner & 8 ? b : a;
					const Eigen::Vector3d offset((corner & 1 ? radius : -radius), (corner & 2 ? radius : -radius), (corner & 4 ? radius : -radius));
					const Eigen::Vector3d p = (toPixel * (end + offset).homogeneous()).head<3>();
					lo = lo.cwiseMin(p);
					hi = hi.cwiseMax(p);
				}
				Eigen::Vector3i from, to;
				for (int axis = 0; axis < 3; ++axis)
				{
					// The limits differ so that a box outside the grid gives an empty loop: with
					// size 10, lo = 12.3 yields from = 10 against to = 9, and hi = -3.2 yields to
					// = -1 against from = 0.
					from[axis] = static_cast<int>(std::clamp(std::floor(lo[axis]), 0.0, double(size[axis])));
					to[axis] = static_cast<int>(std::clamp(std::ceil(hi[axis]), -1.0, double(size[axis] - 1)));
				}
				const double r2 = radius * radius;
#pragma omp parallel for collapse(2) schedule(static)
				for (int z = from.z(); z <= to.z(); ++z)
					for (int y = from.y(); y <= to.y(); ++y)
						for (int x = from.x(); x <= to.x(); ++x)
						{
							const Eigen::Vector3d p = (toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
							if (squaredDistanceToSegment(p, a, b) <= r2)
								voxels[(std::int64_t(z) * size.y() + y) * size.x() + x] = 1;
						}
			}
		}
		auto frame = std::make_shared<SharedImage>(std::move(label));
		frame->setMatrixToWorld(image->matrixToWorld());
		m_output = std::make_unique<SharedImageSet>();
		m_output->add(std::move(frame));
		m_output->setModality(Data::Modality::Label);
		m_status = Success;
	}

	OwningDataList SplineLabelPainterAlgorithm::takeOutput() { return OwningDataList(std::move(m_output)); }
}
