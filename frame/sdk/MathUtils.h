#pragma once
// Small numeric helpers shared by the filters and the geometry code.
#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace Kestrion::Math
{
	/// Keeps, in order, the values whose mapped value lies within one standard deviation of the
	/// mean of all mapped values (one pass). Two values or fewer are returned unchanged.
	template <class T>
	std::vector<T> chauvenetOutlierRejection(const std::vector<T>& values, const std::function<double(const T&)>& map)
	{
		const size_t n = values.size();
		if (n <= 2)
			return values;
		std::vector<double> mapped(n);
		double sum = 0.0, sumSquares = 0.0;
		bool allEqual = true;
		for (size_t i = 0; i < n; ++i)
		{
			mapped[i] = map(values[i]);
			sum += mapped[i];
			sumSquares += mapped[i] * mapped[i];
			allEqual = allEqual && mapped[i] == mapped[0];
		}
		// Rounding can make the variance of equal values slightly negative (its square root would
		// be NaN and reject every value) and move the mean off the common value.
		if (allEqual)
			return values;
		const double mean = sum / double(n);
		const double deviation = std::sqrt(std::max(0.0, sumSquares / double(n) - mean * mean));
		std::vector<T> kept;
		for (size_t i = 0; i < n; ++i)
			if (std::abs(mapped[i] - mean) <= deviation)
				kept.push_back(values[i]);
		return kept;
	}

	/// a − b for angles in radians. With `wrap` the result lies in [−π, π] (exactly π when a ≥ b
	/// after reduction to [0, 2π), −π otherwise); without it, a' − b' of the reduced angles when
	/// a' < b', else the shorter way round.
	inline double signedAngleDifference(double a, double b, bool wrap)
	{
		constexpr double twoPi = 2.0 * std::numbers::pi;
		auto reduce = [](double x) {
			double r = std::fmod(x, twoPi);
			return r < 0.0 ? r + twoPi : r;
		};
		const double ra = reduce(a), rb = reduce(b);
		if (ra >= rb || !wrap)
		{
			const double e = rb + twoPi - ra;
			return e >= ra - rb ? ra - rb : -e;
		}
		return -signedAngleDifference(rb, ra, false);
	}
}
