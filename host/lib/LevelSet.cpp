/*
 * Computes arrival distances by marching outwards from the seeds in order of increasing distance.
 * Seeds enter a min-heap at distance 0; the main loop freezes the smallest entry, recomputes its
 * open neighbours from frozen pixels through solve, and pushes those that improved. A last pass
 * writes out the frozen values only, so tentative ones never reach the caller.
 */
#include "host/lib/LevelSet.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>

namespace Kestrion::LevelSet
{
	namespace
	{
		struct Tentative
		{
			double value;
			std::int64_t index;
			// Equal values are ordered by index, so the marching order does not depend on the
			// order of pushes.
			bool operator>(const Tentative& o) const { return value > o.value || (value == o.value && index > o.index); }
		};

		/// The upwind solution of |grad u| = 1 / f at a pixel from its smallest frozen neighbour along
		/// each axis (a, b; +infinity when none).
		double solve(double a, double b, double inverseSpeed)
		{
			if (a > b)
				std::swap(a, b);
			// With one usable axis, or values too far apart, the front arrives along the nearer
			// axis alone: a = 0, b = 2 at speed 1 gives 1. Otherwise both count: a = b = 1 gives
			// about 1.707. The test also keeps the root's argument positive.
			if (!std::isfinite(b) || b - a >= inverseSpeed)
				return a + inverseSpeed;
			const double s = a + b, d = a - b;
			return 0.5 * (s + std::sqrt(2.0 * inverseSpeed * inverseSpeed - d * d));
		}
	}

	template <class T>
	void FastMarching2D(T* distance, int width, int height, const std::vector<Eigen::Vector2d>& seeds, const T* speed,
		const Eigen::Vector2i& target, double stopValue)
	{
		if (!distance || width <= 0 || height <= 0)
			return;
		const std::int64_t n = std::int64_t(width) * height;
		const double infinity = std::numeric_limits<double>::infinity();
		std::vector<double> u(static_cast<size_t>(n), infinity);
		std::vector<std::uint8_t> frozen(static_cast<size_t>(n), 0);
		std::priority_queue<Tentative, std::vector<Tentative>, std::greater<>> heap;
		for (const Eigen::Vector2d& s : seeds)
		{
			if (!std::isfinite(s.x()) || !std::isfinite(s.y()))
				continue;
			const double x = std::round(s.x()), y = std::round(s.y());
			if (x < 0 || y < 0 || x >= width || y >= height)
				continue;
			const std::int64_t i = std::int64_t(y) * width + std::int64_t(x);
			// Written as a negation so that a NaN speed is rejected too.
			if (speed && !(speed[i] > 0))
				continue;
			// Seeds that round to the same pixel are pushed only once.
			if (u[i] != 0.0)
			{
				u[i] = 0.0;
				heap.push({0.0, i});
			}
		}
		const bool hasTarget = target.x() >= 0 && target.y() >= 0 && target.x() < width && target.y() < height;
		const std::int64_t targetIndex = hasTarget ? std::int64_t(target.y()) * width + target.x() : -1;
		auto frozenValue = [&](std::int64_t x, std::int64_t y) {
			if (x < 0 || y < 0 || x >= width || y >= height)
				return infinity;
			const std::int64_t i = y * width + x;
			return frozen[i] ? u[i] : infinity;
		};
		while (!heap.empty())
		{
			const Tentative t = heap.top();
			heap.pop();
			// Improved pixels are pushed again rather than updated in the heap, so outdated
			// entries turn up here and are dropped.
			if (frozen[t.index] || t.value > u[t.index])
				continue;
			if (!(t.value < stopValue))
				break;
			// Frozen before the target test, so that the target's own distance is written out.
			frozen[t.index] = 1;
			if (t.index == targetIndex)
				break;
			const std::int64_t x = t.index % width, y = t.index / width;
			const std::int64_t nx[4] = {x - 1, x + 1, x, x};
			const std::int64_t ny[4] = {y, y, y - 1, y + 1};
			for (int k = 0; k < 4; ++k)
			{
				if (nx[k] < 0 || ny[k] < 0 || nx[k] >= width || ny[k] >= height)
					continue;
				const std::int64_t j = ny[k] * width + nx[k];
				if (frozen[j])
					continue;
				const double f = speed ? double(speed[j]) : 1.0;
				if (!(f > 0))
					continue;
				const double a = std::min(frozenValue(nx[k] - 1, ny[k]), frozenValue(nx[k] + 1, ny[k]));
				const double b = std::min(frozenValue(nx[k], ny[k] - 1), frozenValue(nx[k], ny[k] + 1));
				const double v = solve(a, b, 1.0 / f);
				if (v < u[j])
				{
					u[j] = v;
					heap.push({v, j});
				}
			}
		}
		for (std::int64_t i = 0; i < n; ++i)
		{
			if (!frozen[i])
			{
				distance[i] = std::numeric_limits<T>::infinity();
				continue;
			}
			// Rounding to T must not lift a reached pixel onto the stop value.
			T v = static_cast<T>(u[i]);
			// For example, 0.09999999999 with stop value 0.1 becomes about 0.1000000015 as a
			// float; one step down gives about 0.099999994.
			while (!(double(v) < stopValue))
				v = std::nextafter(v, -std::numeric_limits<T>::infinity());
			distance[i] = v;
		}
	}

	template void FastMarching2D<float>(float*, int, int, const std::vector<Eigen::Vector2d>&, const float*, const Eigen::Vector2i&, double);
	template void FastMarching2D<double>(double*, int, int, const std::vector<Eigen::Vector2d>&, const double*, const Eigen::Vector2i&, double);
}
