#include "host/gui/LandmarksToImageAlgorithm.h"

#include "host/core/Log.h"
#include "host/gui/PointCloud.h"
#include "host/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace Kestrion
{
	namespace
	{
		constexpr const char* s_category = "LandmarksToImageAlgorithm";
	}

	LandmarksToImageAlgorithm::LandmarksToImageAlgorithm(SharedImageSet& geometry, std::vector<std::vector<const PointCloud*>> clouds)
		: m_geometry(geometry)
		, m_clouds(std::move(clouds))
	{
	}

	LandmarksToImageAlgorithm::~LandmarksToImageAlgorithm() = default;

	void LandmarksToImageAlgorithm::compute()
	{
		m_status = Error;
		m_output.reset();
		if (m_spotRadius < 1 || m_subsampling < 1)
		{
			Log::log(Log::Error, s_category, "Spot radius and subsampling must be at least 1");
			return;
		}
		if (int(m_clouds.size()) > m_geometry.size())
		{
			Log::log(Log::Error, s_category, "More lists of point clouds than frames");
			return;
		}
		auto output = std::make_unique<SharedImageSet>();
		for (int i = 0; i < m_geometry.size(); ++i)
		{
			const SharedImage* frame = m_geometry.get(i);
			if (!frame || !frame->descriptor().isValid())
			{
				Log::log(Log::Error, s_category, "Frame " + std::to_string(i) + " has no valid descriptor");
				return;
			}
			ImageDescriptor d = frame->descriptor();
			d.pixelType = PixelType::Float;
			d.channels = 1;
			d.slices = 1;
			d.shift = 0.0;
			d.scale = 1.0;
			auto image = std::make_unique<TypedImage<float>>(d);
			const ImageDescriptorWorld world(d, frame->matrixToWorld());
			const double r = m_spotRadius, n = m_subsampling;
			if (size_t(i) < m_clouds.size())
				for (const PointCloud* cloud : m_clouds[size_t(i)])
					if (cloud)
						for (const Eigen::Vector3d& point : cloud->points())
						{
							const Eigen::Vector3d p = world.worldToPixel(point);
							if (!p.allFinite())
								continue;
							const int x0 = std::max(0, int(std::floor(p.x() - r - 1))), x1 = std::min(d.width - 1, int(std::ceil(p.x() + r + 1)));
							const int y0 = std::max(0, int(std::floor(p.y() - r - 1))), y1 = std::min(d.height - 1, int(std::ceil(p.y() + r + 1)));
							for (int y = y0; y <= y1; ++y)
								for (int x = x0; x <= x1; ++x)
								{
									int inside = 0;
									for (int sy = 0; sy < m_subsampling; ++sy)
										for (int sx = 0; sx < m_subsampling; ++sx)
										{
											const double qx = x - 0.5 + (sx + 0.5) / n - p.x(), qy = y - 0.5 + (sy + 0.5) / n - p.y();
											inside += qx * qx + qy * qy <= r * r;
										}
									float& v = image->at(x, y);
									v = std::min(1.0f, std::max(v, float(inside / (n * n))));
								}
						}
			auto out = std::make_shared<SharedImage>(std::move(image));
			out->setMatrixToWorld(frame->matrixToWorld());
			output->add(std::move(out));
		}
		m_output = std::move(output);
		m_status = Success;
	}

	OwningDataList LandmarksToImageAlgorithm::takeOutput()
	{
		return OwningDataList(std::unique_ptr<Data>(m_output.release()));
	}
}
