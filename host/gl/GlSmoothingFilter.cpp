#include "host/gl/GlSmoothingFilter.h"

#include "host/core/Log.h"
#include "host/gl/Texture.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"

#include <algorithm>
#include <cmath>

namespace Kestrion
{
	GlSmoothingFilter::GlSmoothingFilter(GL::Framebuffer* framebuffer, int kernelSize, double sigma)
		: GlFilter(framebuffer)
		, m_kernelSize(kernelSize)
		, m_sigma(sigma)
	{
	}

	GlSmoothingFilter::~GlSmoothingFilter() = default;

	bool GlSmoothingFilter::setKernelSize(int size, double sigma)
	{
		m_kernelSize = size;
		m_sigma = sigma;
		return size >= 1;
	}

	std::vector<float> GlSmoothingFilter::taps() const
	{
		const int radius = std::max(m_kernelSize, 1) / 2;
		const double sigma = m_sigma > 0.0 ? m_sigma : std::max(m_kernelSize, 1) / 6.0;
		std::vector<float> taps(size_t(2 * radius + 1), 1.0f);
		if (radius == 0)
			return taps;
		double sum = 0.0;
		std::vector<double> w(taps.size());
		for (int k = -radius; k <= radius; ++k)
			sum += w[size_t(k + radius)] = std::exp(-0.5 * k * k / (sigma * sigma));
		for (size_t i = 0; i < taps.size(); ++i)
			taps[i] = float(w[i] / sum);
		return taps;
	}

	void GlSmoothingFilter::compute(const GL::Texture& in, GL::Texture& out)
	{
		m_status = Error;
		const ImageDescriptor& d = in.descriptor();
		if (!good() || out.descriptor().width != d.width || out.descriptor().height != d.height || out.descriptor().slices != d.slices)
			return;
		auto source = MemImage::create(d);
		auto target = MemImage::create(out.descriptor());
		if (!source || !target || !in.download(*source) || !out.download(*target))
		{
			Log::log(Log::Error, "GlSmoothingFilter", "The images cannot be read");
			return;
		}
		const std::vector<float> w = taps();
		const int r = int(w.size()) / 2;
		const int c = d.channels;
		const std::int64_t plane = std::int64_t(d.width) * d.height;
		std::vector<double> values(size_t(plane * c)), rows(size_t(plane * c));
		for (int z = 0; z < d.slices; ++z)
		{
			const std::int64_t base = plane * z * c;
			for (std::int64_t i = 0; i < plane * c; ++i)
				values[size_t(i)] = source->valueAt(base + i);
#pragma omp parallel for
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
					for (int ch = 0; ch < c; ++ch)
					{
						double s = 0.0;
						for (int k = -r; k <= r; ++k)
							s += w[size_t(k + r)] * values[size_t((std::int64_t(y) * d.width + std::clamp(x + k, 0, d.width - 1)) * c + ch)];
						rows[size_t((std::int64_t(y) * d.width + x) * c + ch)] = s;
					}
#pragma omp parallel for
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const bool smooth = !m_mask || m_mask->maskValue(Eigen::Vector3i(x, y, z), nullptr) == 1;
					for (int ch = 0; ch < c; ++ch)
					{
						const std::int64_t i = (std::int64_t(y) * d.width + x) * c + ch;
						double v = values[size_t(i)];
						if (smooth)
						{
							v = 0.0;
							for (int k = -r; k <= r; ++k)
								v += w[size_t(k + r)] * rows[size_t((std::int64_t(std::clamp(y + k, 0, d.height - 1)) * d.width + x) * c + ch)];
						}
						target->setValueAt(base + i, v);
					}
				}
		}
		if (!out.upload(*target))
			return;
		m_status = Success;
	}
}
