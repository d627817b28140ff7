#include "geometry/ImageFeatures.h"

#include "host/core/Log.h"
#include "host/lib/ConnectivityAnalysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace Kestrion::Vision
{
	namespace
	{
		constexpr double kFlatRange = 1e-12;

		bool sameLayout(const MemImage& a, const MemImage& b)
		{
			return a.width() == b.width() && a.height() == b.height() && a.slices() == b.slices() && a.channels() == b.channels();
		}

		std::int64_t planeSize(const MemImage& p_image) { return std::int64_t(p_image.width()) * p_image.height(); }

		/// Bilinear sample of the first plane at a position inside the image (clamped to it).
		float sampleBilinear(const TypedImage<float>& p_image, double p_x, double p_y)
		{
			const int w = p_image.width(), h = p_image.height();
			const int x0 = std::clamp(int(std::floor(p_x)), 0, w - 2);
			const int y0 = std::clamp(int(std::floor(p_y)), 0, h - 2);
			const double tx = std::clamp(p_x - x0, 0.0, 1.0), ty = std::clamp(p_y - y0, 0.0, 1.0);
			auto at = [&](int x, int y) { return double(p_image[std::int64_t(y) * w + x]); };
			const double top = at(x0, y0) * (1.0 - tx) + at(x0 + 1, y0) * tx;
			const double bottom = at(x0, y0 + 1) * (1.0 - tx) + at(x0 + 1, y0 + 1) * tx;
			return float(top * (1.0 - ty) + bottom * ty);
		}

		/// Maps the interior (1 pixel from the border) to [0, 1]; all 0 when it is flat, since a
		/// flat gradient has no edges to rank and a division would hand NaN to feature detection.
		void normalizeInterior(TypedImage<float>& p_magnitude)
		{
			const int w = p_magnitude.width(), h = p_magnitude.height();
			float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
			for (int y = 1; y < h - 1; ++y)
				for (int x = 1; x < w - 1; ++x)
				{
					lo = std::min(lo, p_magnitude[std::int64_t(y) * w + x]);
					hi = std::max(hi, p_magnitude[std::int64_t(y) * w + x]);
				}
			const bool flat = double(hi) - double(lo) < kFlatRange;
			for (int y = 1; y < h - 1; ++y)
				for (int x = 1; x < w - 1; ++x)
				{
					float& m = p_magnitude[std::int64_t(y) * w + x];
					m = flat ? 0.0f : (m - lo) / (hi - lo);
				}
		}
	}

	void normalizeImage(const MemImage& p_input, MemImage& p_output)
	{
		if (!sameLayout(p_input, p_output) || (p_output.pixelType() != PixelType::Float && p_output.pixelType() != PixelType::Double))
			return;
		const std::int64_t n = planeSize(p_input);
		double lo = std::numeric_limits<double>::infinity(), hi = -lo;
		for (std::int64_t e = 0; e < n; ++e)
		{
			const double v = p_input.valueAt(e);
			lo = std::min(lo, v);
			hi = std::max(hi, v);
		}
		const bool flat = !(std::abs(hi - lo) >= kFlatRange);
		for (std::int64_t e = 0; e < n; ++e)
			p_output.setValueAt(e, flat ? 0.0 : (p_input.valueAt(e) - lo) / (hi - lo));
	}

	void computeGradientMagnitude(const MemImage& p_input, TypedImage<float>& p_magnitude, bool p_normalize, TypedImage<float>* p_direction)
	{
		if (!sameLayout(p_input, p_magnitude))
			return;
		const int w = p_input.width(), h = p_input.height();
		if (p_direction && p_direction->elementCount() < planeSize(p_input))
		{
			Log::logLazy(Log::Warning, "Vision", [&] {
				return "Gradient direction image holds " + std::to_string(p_direction->elementCount()) + " elements, " +
					std::to_string(planeSize(p_input)) + " needed; gradient not computed";
			});
			return;
		}
		std::fill_n(p_magnitude.data(), planeSize(p_input), 0.0f);
		if (p_direction)
			std::fill_n(p_direction->data(), planeSize(p_input), 0.0f);

		static constexpr float kWeight[3] = {0.25f, 0.5f, 0.25f};
		const std::int64_t channels = p_input.channels();
		// Below about 64 x 64 pixels starting a thread team costs more than the loop.
		const bool parallel = planeSize(p_input) >= 4096;
#pragma omp parallel for schedule(static) if (parallel)
		for (int y = 1; y < h - 1; ++y)
			for (int x = 1; x < w - 1; ++x)
			{
				float gx = 0.0f, gy = 0.0f;
				for (int d = -1; d <= 1; ++d)
					for (int s = -1; s <= 1; s += 2)
					{
						gx += float(s) * kWeight[d + 1] * float(p_input.valueAt(channels * ((x + s) + std::int64_t(w) * (y + d))));
						gy += float(s) * kWeight[d + 1] * float(p_input.valueAt(channels * ((x + d) + std::int64_t(w) * (y + s))));
					}
				const std::int64_t p = x + std::int64_t(w) * y;
				p_magnitude[p] = std::sqrt(gx * gx + gy * gy);
				if (p_direction)
					(*p_direction)[p] = std::atan2(gy, gx);
			}
		if (p_normalize && w >= 3 && h >= 3)
			normalizeInterior(p_magnitude);
	}

	void computeSubpixelEdgeLocation(TypedImage<float>& p_magnitude, const TypedImage<float>& p_direction, TypedImage<float>& p_output)
	{
		const int w = p_magnitude.width(), h = p_magnitude.height();
		if (p_direction.width() != w || p_direction.height() != h || p_output.width() != w || p_output.height() != h || p_output.channels() != 2)
			return;
		std::fill_n(p_output.data(), 2 * planeSize(p_output), -1.0f);
		if (w <= 4 || h <= 4)
			return;
		constexpr double step = 1.2;
		for (int y = 2; y < h - 2; ++y)
			for (int x = 2; x < w - 2; ++x)
			{
				const std::int64_t p = x + std::int64_t(w) * y;
				const double m0 = p_magnitude[p];
				const double theta = p_direction[p];
				bool peak = false;
				double t = 0.0;
				if (std::isfinite(theta))
				{
					const double c = std::cos(theta), s = std::sin(theta);
					const double before = sampleBilinear(p_magnitude, x - step * c, y - step * s);
					const double after = sampleBilinear(p_magnitude, x + step * c, y + step * s);
					peak = before < m0 && after < m0;
					if (peak)
					{
						const double a = ((before + after) / 2.0 - m0) / (step * step);
						const double b = (after - m0 - step * step * a) / step;
						t = -b / (2.0 * a);
						p_output[2 * p] = float(x + t * c);
						p_output[2 * p + 1] = float(y + t * s);
					}
				}
				if (!peak)
					p_magnitude[p] = 0.0f;
			}
	}

	int findConnectedComponents(const MemImage& p_image, TypedImage<unsigned short>& p_labels, int p_maxComponents, int p_minComponentSize)
	{
		auto label = [&]<class T>(const TypedImage<T>* image) {
			return ConnectivityAnalysis::computeConnectedComponents<T>(*image, p_labels, 8, p_minComponentSize, p_maxComponents, T(1));
		};
		if (auto* u8 = TypedImage<std::uint8_t>::cast(&p_image))
			return label(u8);
		if (auto* u16 = TypedImage<std::uint16_t>::cast(&p_image))
			return label(u16);
		if (auto* f = TypedImage<float>::cast(&p_image))
			return label(f);
		return -1;
	}
}
