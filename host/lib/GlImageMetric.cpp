/*
 * Scores how strongly neighbouring voxels of an image differ, in one pass. The mode and the CPU
 * copy are checked first, the border then becomes a box of start voxels, and the forward
 * differences within it are summed and averaged. NaN is the failure value, so callers have to test
 * for it before comparing scores.
 */
#include "host/lib/GlImageMetric.h"

#include "host/core/Log.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace Kestrion
{
	GlImageMetric::GlImageMetric(int mode)
		: m_mode(mode)
	{
	}

	double GlImageMetric::compute(SharedImage& image) const
	{
		constexpr double nan = std::numeric_limits<double>::quiet_NaN();
		if (m_mode != Sharpness)
		{
			Log::logLazy(Log::Error, "GlImageMetric", [&] { return "Unsupported metric mode " + std::to_string(m_mode); });
			return nan;
		}
		const MemImage* mem = image.mem();
		if (!mem)
			return nan;
		const std::array<int, 3> size{mem->width(), mem->height(), mem->slices()};
		std::array<int, 3> lo{}, hi{};
		const double border = std::clamp(m_border, 0.0, 0.49);
		for (int a = 0; a < 3; ++a)
		{
			// A border of 0.1 on 25 voxels cuts floor(2.5) = 2 at each end, leaving voxels 2 to
			// 22.
			const int cut = int(std::floor(border * size[size_t(a)]));
			lo[size_t(a)] = cut;
			hi[size_t(a)] = size[size_t(a)] - cut; // exclusive
		}
		const bool clampValues = useThresholds && m_max > m_min;
		auto value = [&](int x, int y, int z) {
			double v = mem->valueAt(mem->index(x, y, z));
			if (clampValues)
				v = std::clamp((v - m_min) / (m_max - m_min), 0.0, 1.0);
			return v;
		};
		// Axes of a single voxel have no neighbours and take no part.
		std::array<int, 3> last{};
		// Stopping one short of hi keeps the + 1 reads inside the box. Three voxels at border 0.49
		// give lo 1, hi 2 and last 1, so nothing is summed and the result is NaN.
		for (int a = 0; a < 3; ++a)
			last[size_t(a)] = size[size_t(a)] > 1 ? hi[size_t(a)] - 1 : hi[size_t(a)];
		double sum = 0.0;
		long long count = 0;
#pragma omp parallel for reduction(+ : sum, count) schedule(static)
		for (int z = lo[2]; z < last[2]; ++z)
			for (int y = lo[1]; y < last[1]; ++y)
				for (int x = lo[0]; x < last[0]; ++x)
				{
					const double v = value(x, y, z);
					double g = 0.0;
					if (size[0] > 1)
						g += std::pow(value(x + 1, y, z) - v, 2);
					if (size[1] > 1)
						g += std::pow(value(x, y + 1, z) - v, 2);
					if (size[2] > 1)
						g += std::pow(value(x, y, z + 1) - v, 2);
					sum += g;
					++count;
				}
		return count > 0 ? sum / double(count) : nan;
	}
}
