#include "host/lib/SimilarityMeasureWrapper.h"

#include "host/core/Log.h"
#include "host/lib/Mask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Kestrion
{
	SimilarityMeasureWrapper::SimilarityMeasureWrapper(int kind)
		: m_kind(kind)
	{
	}

	void SimilarityMeasureWrapper::setPatchSize(int size, int stride, int depth)
	{
		m_size = std::max(size, 1);
		m_stride = std::max(stride, 1);
		m_depth = std::max(depth, 0);
	}

	void SimilarityMeasureWrapper::clear()
	{
		m_image1 = m_image2 = nullptr;
		m_maskOf1.reset();
		m_maskOf2.reset();
	}

	bool SimilarityMeasureWrapper::accepts(SharedImage* image, SharedImage* other) const
	{
		if (!image || !image->mem())
			return false;
		if (!other)
			return true;
		const auto& a = image->descriptor();
		const auto& b = other->descriptor();
		return a.width == b.width && a.height == b.height && a.slices == b.slices;
	}

	bool SimilarityMeasureWrapper::setImage1(SharedImage* image, std::shared_ptr<const Mask> mask)
	{
		if (!accepts(image, m_image2))
			return false;
		m_image1 = image;
		m_maskOf1 = std::move(mask);
		return true;
	}

	bool SimilarityMeasureWrapper::setImage2(SharedImage* image, std::shared_ptr<const Mask> mask)
	{
		if (!accepts(image, m_image1))
			return false;
		m_image2 = image;
		m_maskOf2 = std::move(mask);
		return true;
	}

	void SimilarityMeasureWrapper::enableMasks(bool mask1, bool mask2)
	{
		m_mask1 = mask1;
		m_mask2 = mask2;
	}

	double SimilarityMeasureWrapper::value() const
	{
		constexpr double nan = std::numeric_limits<double>::quiet_NaN();
		if (m_kind != LocalNormalizedCrossCorrelation)
		{
			Log::logLazy(Log::Error, "SimilarityMeasure", [&] { return "Unsupported similarity measure " + std::to_string(m_kind); });
			return nan;
		}
		if (!m_image1 || !m_image2)
			return nan;
		const MemImage* a = m_image1->mem();
		const MemImage* b = m_image2->mem();
		if (!a || !b)
			return nan;
		const int W = a->width(), H = a->height(), D = a->slices();
		const int sx = std::min(m_size, W), sy = std::min(m_size, H);
		const int sz = D > 1 ? std::min(m_depth > 0 ? m_depth : m_size, D) : 1;
		const Mask* maskA = m_mask1 ? m_maskOf1.get() : nullptr;
		const Mask* maskB = m_mask2 ? m_maskOf2.get() : nullptr;

		// The first channel of both images in float, and one flag per pixel that takes part.
		const std::int64_t n = std::int64_t(W) * H * D;
		std::vector<float> va(static_cast<size_t>(n)), vb(static_cast<size_t>(n));
		std::vector<unsigned char> use(static_cast<size_t>(n), 1);
		for (int z = 0; z < D; ++z)
			for (int y = 0; y < H; ++y)
				for (int x = 0; x < W; ++x)
				{
					const std::int64_t i = (std::int64_t(z) * H + y) * W + x;
					va[size_t(i)] = float(a->valueAt(a->index(x, y, z)));
					vb[size_t(i)] = float(b->valueAt(b->index(x, y, z)));
					const float pa[4] = {va[size_t(i)], 0, 0, 0}, pb[4] = {vb[size_t(i)], 0, 0, 0};
					if ((maskA && !maskA->maskValue(Eigen::Vector3i(x, y, z), pa)) || (maskB && !maskB->maskValue(Eigen::Vector3i(x, y, z), pb)))
						use[size_t(i)] = 0;
				}

		double sum = 0.0;
		long long count = 0;
#pragma omp parallel for collapse(2) reduction(+ : sum, count) schedule(static)
		for (int z0 = 0; z0 <= D - sz; z0 += m_stride)
			for (int y0 = 0; y0 <= H - sy; y0 += m_stride)
				for (int x0 = 0; x0 <= W - sx; x0 += m_stride)
				{
					double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
					int k = 0;
					for (int z = z0; z < z0 + sz; ++z)
						for (int y = y0; y < y0 + sy; ++y)
							for (int x = x0; x < x0 + sx; ++x)
							{
								const std::int64_t i = (std::int64_t(z) * H + y) * W + x;
								if (!use[size_t(i)])
									continue;
								const double p = va[size_t(i)], q = vb[size_t(i)];
								sa += p;
								sb += q;
								saa += p * p;
								sbb += q * q;
								sab += p * q;
								++k;
							}
					if (k < 2)
						continue;
					const double caa = saa - sa * sa / k, cbb = sbb - sb * sb / k, cab = sab - sa * sb / k;
					// Patches in which either image is (numerically) constant say nothing.
					const double eps = 1e-12 * std::max({saa, sbb, 1e-300});
					if (caa <= eps || cbb <= eps)
						continue;
					sum += cab / std::sqrt(caa * cbb);
					++count;
				}
		return count > 0 ? sum / double(count) : nan;
	}
}
