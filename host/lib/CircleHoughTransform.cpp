#include "host/lib/CircleHoughTransform.h"

#include "host/lib/MemImage.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Kestrion
{
	CircleHoughTransform::CircleHoughTransform(const MemImage& image, const Eigen::Vector4i& region, const Eigen::Vector2i& radiusRange)
		: m_image(image)
		, m_region(region)
		, m_radiusRange(radiusRange.cwiseMax(1))
	{
	}

	bool CircleHoughTransform::compute(float computeThreshold, float minimumVotes)
	{
		m_candidates.clear();
		m_maximum = 0.0;
		const int width = m_image.width();
		const int height = m_image.height();
		if (width < 3 || height < 3 || m_radiusRange[1] < m_radiusRange[0])
			return false;
		Eigen::Vector4i r = m_region;
		if (r.isZero())
			r = Eigen::Vector4i(0, 0, width, height);
		r[0] = std::clamp(r[0], 0, width);
		r[2] = std::clamp(r[2], 0, width);
		r[1] = std::clamp(r[1], 0, height);
		r[3] = std::clamp(r[3], 0, height);
		if (r[2] <= r[0] || r[3] <= r[1])
			return false;
		const int w = r[2] - r[0];
		const int h = r[3] - r[1];
		auto value = [&](int x, int y) { return m_image.valueAt(m_image.index(r[0] + x, r[1] + y, 0, 0)); };

		// Sobel gradients inside the region (its border pixels have none).
		std::vector<double> gx(static_cast<size_t>(w) * h, 0.0), gy(gx.size(), 0.0);
		double largest = 0.0;
		for (int y = 1; y + 1 < h; ++y)
			for (int x = 1; x + 1 < w; ++x)
			{
				const double dx = (value(x + 1, y - 1) + 2.0 * value(x + 1, y) + value(x + 1, y + 1)) - (value(x - 1, y - 1) + 2.0 * value(x - 1, y) + value(x - 1, y + 1));
				const double dy = (value(x - 1, y + 1) + 2.0 * value(x, y + 1) + value(x + 1, y + 1)) - (value(x - 1, y - 1) + 2.0 * value(x, y - 1) + value(x + 1, y - 1));
				const size_t i = static_cast<size_t>(y) * w + x;
				gx[i] = dx;
				gy[i] = dy;
				if (std::isfinite(dx) && std::isfinite(dy))
					largest = std::max(largest, std::hypot(dx, dy));
			}
		if (!(largest > 0.0))
			return true;

		std::vector<double> votes(gx.size(), 0.0);
		const double edge = computeThreshold * largest;
		for (int y = 1; y + 1 < h; ++y)
			for (int x = 1; x + 1 < w; ++x)
			{
				const size_t i = static_cast<size_t>(y) * w + x;
				const double magnitude = std::hypot(gx[i], gy[i]);
				if (!(magnitude >= edge) || !(magnitude > 0.0))
					continue;
				// The gradient points to the brighter side, so a bright circle's centre lies along it.
				const double ux = gx[i] / magnitude;
				const double uy = gy[i] / magnitude;
				for (int radius = m_radiusRange[0]; radius <= m_radiusRange[1]; ++radius)
					for (int side = 0; side < (bothPolarities ? 2 : 1); ++side)
					{
						const double sign = side == 0 ? 1.0 : -1.0;
						const long cx = std::lround(x + sign * radius * ux);
						const long cy = std::lround(y + sign * radius * uy);
						if (cx >= 0 && cx < w && cy >= 0 && cy < h)
							votes[static_cast<size_t>(cy) * w + cx] += 1.0;
					}
			}

		std::vector<double> sums(votes.size(), 0.0);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				double s = 0.0;
				for (int dy = -1; dy <= 1; ++dy)
					for (int dx = -1; dx <= 1; ++dx)
						if (x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h)
							s += votes[static_cast<size_t>(y + dy) * w + x + dx];
				sums[static_cast<size_t>(y) * w + x] = s;
				m_maximum = std::max(m_maximum, s);
			}
		if (!(m_maximum > 0.0))
			return true;

		const double floor = std::max(static_cast<double>(computeThreshold) * m_maximum, static_cast<double>(minimumVotes));
		const int k = std::max(suppressionRadius, 0);
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const double s = sums[static_cast<size_t>(y) * w + x];
				if (!(s >= floor) || !(s > 0.0))
					continue;
				bool isPeak = true;
				for (int dy = -k; dy <= k && isPeak; ++dy)
					for (int dx = -k; dx <= k; ++dx)
					{
						const int xx = x + dx, yy = y + dy;
						if ((dx == 0 && dy == 0) || xx < 0 || xx >= w || yy < 0 || yy >= h)
							continue;
						const double other = sums[static_cast<size_t>(yy) * w + xx];
						// Equal sums: the first in row-major order is the peak.
						if (other > s || (other == s && (yy < y || (yy == y && xx < x))))
						{
							isPeak = false;
							break;
						}
					}
				if (!isPeak)
					continue;

				// The radius whose circle carries the strongest mean radial gradient.
				int bestRadius = m_radiusRange[0];
				double bestResponse = -1.0;
				for (int radius = m_radiusRange[0]; radius <= m_radiusRange[1]; ++radius)
				{
					const int samples = std::max(8, static_cast<int>(std::ceil(4.0 * std::numbers::pi * radius)));
					double response = 0.0;
					int counted = 0;
					for (int j = 0; j < samples; ++j)
					{
						const double angle = 2.0 * std::numbers::pi * j / samples;
						const double ca = std::cos(angle), sa = std::sin(angle);
						const long px = std::lround(x + radius * ca);
						const long py = std::lround(y + radius * sa);
						if (px < 1 || px + 1 >= w || py < 1 || py + 1 >= h)
							continue;
						const size_t i = static_cast<size_t>(py) * w + px;
						const double radial = gx[i] * ca + gy[i] * sa;
						response += bothPolarities ? std::abs(radial) : -radial;
						++counted;
					}
					if (counted > 0 && response / counted > bestResponse)
					{
						bestResponse = response / counted;
						bestRadius = radius;
					}
				}
				m_candidates.push_back({Eigen::Vector3i(r[0] + x, r[1] + y, bestRadius), s});
			}
		return true;
	}

	std::vector<Eigen::Vector3i> CircleHoughTransform::detections(float threshold, bool withRadius) const
	{
		std::vector<Eigen::Vector3i> result;
		for (const Candidate& candidate : m_candidates)
			if (candidate.votes >= static_cast<double>(threshold) * m_maximum)
				result.push_back(withRadius ? candidate.circle : Eigen::Vector3i(candidate.circle[0], candidate.circle[1], 0));
		return result;
	}
}
