// Pixel work of the on-load correction: offset and multi-level gain correction, range measurement,
// log or original-value conversion, global gains and the closing of defective pixels.
#include "io/ProjectionPreProcessing.h"

#include "host/core/Log.h"
#include "host/lib/Mask.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* s_category = "CT.ProjectionPreProcessing";
	}

	template <class T>
	void ProjectionPreProcessing::convertFrame(TypedImage<T>* frame, bool convert, double& minimum, double& maximum, const Mask* frameMask,
		const Eigen::Vector4i& window) const
	{
		minimum = 1e10;
		maximum = -1e10;
		if (!frame || frame->elementCount() == 0)
			return;
		const int width = frame->width(), height = frame->height(), channels = frame->channels();
		const std::int64_t n = frame->elementCount();
		const bool fits = calibrationFits(width, height) && channels == 1 && frame->slices() == 1;
		const bool correct = fits && m_offsetMap && !m_gainMaps.empty();
		const std::uint8_t* defects = fits && m_defectMask ? m_defectMask->data() : nullptr;
		const float* offset = correct ? m_offsetMap->data() : nullptr;
		const std::uint16_t maxRaw = maximumRawValue();
		const size_t levels = m_gainMaps.size();
		const bool windowed = !window.isZero();

		T* data = frame->data();
		std::int64_t outOfRange = 0, gainless = 0;
		int x = 0, y = 0, z = 0, c = 0;
		for (std::int64_t i = 0; i < n; ++i)
		{
			const T v = data[i];
			double val = static_cast<double>(v);
			bool valid = !defects || defects[i] == 0;
			if (frameMask)
			{
				const float value[4] = {static_cast<float>(v), 0.0f, 0.0f, 0.0f};
				valid = frameMask->maskValue(Eigen::Vector3i(x, y, z), value) != 0 && valid;
			}
			if (valid && correct && v < maxRaw)
			{
				val = static_cast<float>(v) > offset[i] ? v - double(offset[i]) : 0.0;
				// A pixel whose gain levels admit no correction keeps its offset-corrected value and
				// leaves the range; it never stops the frame halfway.
				bool gainKnown = true;
				if (levels == 1)
				{
					const double g = double((*m_gainMaps[0])[i]) - double(offset[i]);
					if (g > 0.0 && std::isfinite(g))
						val = val * m_globalGains[0] / g;
					else
						gainKnown = false;
				}
				else
				{
					size_t lower = levels, upper = levels;
					float lowerDistance = std::numeric_limits<float>::infinity(), upperDistance = lowerDistance;
					const float fval = static_cast<float>(val);
					for (size_t k = 0; k < levels; ++k)
					{
						const float g = (*m_gainMaps[k])[i];
						if (fval - g >= 0.0f && fval - g < lowerDistance)
							lowerDistance = fval - g, lower = k;
						if (g - fval >= 0.0f && g - fval < upperDistance)
							upperDistance = g - fval, upper = k;
					}
					if (lower == upper)
					{
						const double g = (*m_gainMaps[lower])[i];
						if (g > 0.0)
							val = val * m_globalGains[lower] / g;
						else
							gainKnown = false;
					}
					else
					{
						// Outside the calibrated levels the nearest two levels extrapolate.
						if (lower == levels)
							lower = 0, upper = 1;
						else if (upper == levels)
							lower = levels - 2, upper = levels - 1;
						const double I = (*m_gainMaps[lower])[i], K = (*m_gainMaps[upper])[i];
						if (std::abs(K - I) > 0.0 && K > 0.0 && I > 0.0)
							val = val * ((K - val) / (K - I) * m_globalGains[lower] / I + (val - I) / (K - I) * m_globalGains[upper] / K);
						else
							gainKnown = false;
					}
				}
				if (gainKnown)
					val = val < 0.0 ? 0.0 : std::min(val, double(maxRaw));
				else
				{
					++gainless;
					valid = false;
				}
			}
			if (valid && (!windowed || (x >= window[0] && y >= window[1] && x < window[2] && y < window[3])))
			{
				minimum = std::min(minimum, val);
				maximum = std::max(maximum, val);
			}
			if (convert)
			{
				val += m_shift;
				double out = 0.0;
				if (m_loadOrigVal)
					out = std::clamp(std::trunc(val * m_scale), 0.0, 65535.0);
				else if (val < 1.0)
					out = 65535.0;
				else
				{
					double l = std::log(m_airLevel / val) * m_scale;
					if (l > 65535.5)
						l = 65535.0, outOfRange += valid;
					else if (l < 0.0)
						l = 0.0, outOfRange += valid;
					if (m_waterPreCorrectCoeffs.empty())
						out = std::trunc(l);
					else
					{
						const double t = static_cast<float>(l / 65535.0);
						double p = 0.0, power = 1.0;
						for (double coefficient : m_waterPreCorrectCoeffs)
						{
							p += coefficient * power;
							power *= t;
						}
						p *= 65535.0;
						out = p > 65535.0 ? 65535.0 : p < 0.0 ? 0.0 : std::trunc(p);
					}
				}
				data[i] = static_cast<T>(out);
			}
			if (++c == channels)
			{
				c = 0;
				if (++x == width)
				{
					x = 0;
					if (++y == height)
						y = 0, ++z;
				}
			}
		}
		if (outOfRange > 0)
			Log::logLazy(Log::Info, s_category, [&] { return "Warning: " + std::to_string(outOfRange) + " values exceeded valid range"; });
		if (gainless > 0)
			Log::logLazy(Log::Warning, s_category, [&] {
				return "Gain is zero at " + std::to_string(gainless) + " pixels; they keep their offset-corrected values and are left out of the range";
			});
	}

	template void ProjectionPreProcessing::convertFrame<std::uint16_t>(TypedImage<std::uint16_t>*, bool, double&, double&, const Mask*, const Eigen::Vector4i&) const;

	void ProjectionPreProcessing::computeGlobalGain()
	{
		if (m_gainMaps.empty())
			return;
		m_globalGains.assign(m_gainMaps.size(), 0.0);
		for (size_t k = 0; k < m_gainMaps.size(); ++k)
		{
			const TypedImage<float>& map = *m_gainMaps[k];
			const std::int64_t n = std::int64_t(map.width()) * map.height();
			// A mask of another size describes another detector; it cannot say which pixels are good here.
			const std::uint8_t* mask =
				m_defectMask && m_defectMask->width() == map.width() && m_defectMask->height() == map.height() ? m_defectMask->data() : nullptr;
			const std::int64_t good = mask ? n - std::count_if(mask, mask + n, [](std::uint8_t m) { return m != 0; }) : n;
			if (good <= 0)
				continue;
			const double r = std::sqrt(double(good));
			double sum = 0.0;
			for (std::int64_t i = 0; i < n; ++i)
				if (!mask || mask[i] == 0)
					sum += map[i] / r;
			m_globalGains[k] = sum / r;
		}
		std::vector<size_t> order(m_gainMaps.size());
		std::iota(order.begin(), order.end(), size_t(0));
		std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return m_globalGains[a] < m_globalGains[b]; });
		std::vector<const TypedImage<float>*> maps;
		std::vector<double> gains;
		for (size_t k : order)
		{
			maps.push_back(m_gainMaps[k]);
			gains.push_back(m_globalGains[k]);
		}
		m_gainMaps = std::move(maps);
		m_globalGains = std::move(gains);
	}

	int ProjectionPreProcessing::applyMask(MemImage* frame, const TypedImage<std::uint8_t>* mask)
	{
		if (!frame || !mask)
			return 0;
		const int width = frame->width(), height = frame->height();
		if (mask->width() != width || mask->height() != height || frame->channels() != 1)
		{
			Log::log(Log::Warning, s_category, "The defect mask does not fit the frame; no pixel is closed");
			return 0;
		}
		const std::int64_t n = std::int64_t(width) * height;
		std::vector<std::uint8_t> current(mask->data(), mask->data() + n);
		std::vector<std::int64_t> open;
		for (std::int64_t i = 0; i < n; ++i)
			if (current[static_cast<size_t>(i)])
				open.push_back(i);
		auto* typed = TypedImage<std::uint16_t>::cast(frame);
		auto value = [&](std::int64_t i) { return typed ? double((*typed)[i]) : frame->valueAt(i); };
		int closed = 0;
		std::vector<std::pair<std::int64_t, double>> fills;
		std::vector<std::int64_t> left;
		while (!open.empty())
		{
			// One ring: every pixel with a good neighbour gets their mean; the pixels closed here
			// become good neighbours only for the next ring.
			fills.clear();
			left.clear();
			for (std::int64_t i : open)
			{
				const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
				double sum = 0.0;
				int count = 0;
				auto take = [&](bool inside, std::int64_t j) {
					if (inside && !current[static_cast<size_t>(j)])
						sum += value(j), ++count;
				};
				take(x > 0, i - 1);
				take(x < width - 1, i + 1);
				take(y > 0, i - width);
				take(y < height - 1, i + width);
				if (count > 0)
					fills.emplace_back(i, std::trunc(sum / count));
				else
					left.push_back(i);
			}
			if (fills.empty())
				break;
			for (auto [i, v] : fills)
			{
				if (typed)
					(*typed)[i] = static_cast<std::uint16_t>(v);
				else
					frame->setValueAt(i, v);
				current[static_cast<size_t>(i)] = 0;
				++closed;
			}
			open.swap(left);
		}
		return closed;
	}
}
