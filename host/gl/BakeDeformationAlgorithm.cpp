#include "host/gl/BakeDeformationAlgorithm.h"

#include "host/core/Log.h"
#include "host/gl/Deformation.h"
#include "host/gl/GridCorners.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrion
{
	namespace
	{
		constexpr const char* logCategory = "BakeDeformationAlgorithm";

		/// The largest and smallest storable value of an integer pixel type; infinite for floats.
		std::pair<double, double> storableRange(PixelType type)
		{
			switch (type)
			{
			case PixelType::Byte: return {-128.0, 127.0};
			case PixelType::UByte: return {0.0, 255.0};
			case PixelType::Short: return {-32768.0, 32767.0};
			case PixelType::UShort: return {0.0, 65535.0};
			case PixelType::Int: return {-2147483648.0, 2147483647.0};
			case PixelType::UInt: return {0.0, 4294967295.0};
			default: return {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
			}
		}
	}

	BakeDeformationAlgorithm::BakeDeformationAlgorithm(SharedImageSet& set, SharedImageSet*)
		: m_set(set)
	{
	}

	BakeDeformationAlgorithm::~BakeDeformationAlgorithm() = default;

	ImageDescriptor BakeDeformationAlgorithm::estimateOutputSize() const
	{
		const SharedImage* frame = m_set.get(-1);
		return frame ? frame->descriptor() : ImageDescriptor();
	}

	std::unique_ptr<SharedImage> BakeDeformationAlgorithm::applyTo(int i) const
	{
		if (m_adjustSize || (m_wrap != clampToEdge && m_wrap != clampToBorder))
		{
			Log::log(Log::Error, logCategory, "Unsupported settings: the output keeps the frame's grid and wraps by clamping");
			return nullptr;
		}
		const SharedImage* frame = m_set.get(i);
		const MemImage* in = frame ? frame->mem() : nullptr;
		if (!in || i < 0)
			return nullptr;
		const auto deformation = m_set.deformation(i) ? m_set.deformation(i) : m_set.deformation(-1);
		auto copy = frame->clone();
		if (!deformation)
			return copy;
		MemImage* out = copy->mem();
		const ImageDescriptor& d = in->descriptor();
		const Eigen::Matrix4d toWorld = frame->matrixToWorld();
		const Eigen::Matrix4d fromWorld = toWorld.inverse();
		const auto range = storableRange(d.pixelType);
		const double low = range.first, high = range.second;
		const bool integer = std::isfinite(low);
		const bool border = m_wrap == clampToBorder;
		const bool nearest = m_nearest;
		const int size[3] = {d.width, d.height, d.slices};
#pragma omp parallel for schedule(static)
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d world = (toWorld * d.pixelToImage(Eigen::Vector3d(x, y, z)).homogeneous()).head<3>();
					const Eigen::Vector3d source = d.imageToPixel((fromWorld * deformation->transform(world).homogeneous()).head<3>());
					bool outside = !source.allFinite();
					int lower[3] = {0, 0, 0};
					double fraction[3] = {0.0, 0.0, 0.0};
					for (int a = 0; a < 3 && !outside; ++a)
					{
						double g = source[a];
						// Beyond the outermost pixel centre by more than half a pixel is outside the image.
						if (g < -0.5 || g > size[a] - 0.5)
							outside = border;
						g = std::clamp(g, 0.0, double(size[a] - 1));
						if (nearest)
							g = std::floor(g + 0.5);
						lower[a] = std::min(int(std::floor(g)), std::max(size[a] - 2, 0));
						fraction[a] = size[a] > 1 ? g - lower[a] : 0.0;
					}
					for (int c = 0; c < d.channels; ++c)
					{
						double value = 0.0;
						if (!outside)
							GL::forEachGridCorner(size, lower, fraction, [&](int ax, int ay, int az, double weight) {
								value += weight * in->valueAt(d.index(ax, ay, az, c));
							});
						if (integer)
							value = std::clamp(std::nearbyint(value), low, high);
						out->setValueAt(d.index(x, y, z, c), value);
					}
				}
		copy->setDirtyMem();
		return copy;
	}

	void BakeDeformationAlgorithm::compute()
	{
		m_status = Error;
		bool any = m_set.deformation(-1) != nullptr;
		for (int i = 0; i < m_set.size() && !any; ++i)
			any = m_set.deformation(i) != nullptr;
		if (!any)
		{
			m_status = Unusable;
			return;
		}
		for (int i = 0; i < m_set.size(); ++i)
		{
			if (!m_set.deformation(i) && !m_set.deformation(-1))
				continue;
			auto baked = applyTo(i);
			if (!baked)
				return;
			m_set.replace(i, std::shared_ptr<SharedImage>(std::move(baked)));
			m_set.setDeformation(i, nullptr);
		}
		m_set.setDeformation(nullptr);
		m_status = Success;
	}
}
