#pragma once
// An interpolating curve through (x, y) pairs: the natural cubic spline (second derivative 0 at
// both end pairs), so that collinear pairs give their line exactly. Beyond the end pairs the curve
// continues along its tangent at the nearer end pair (a straight line, which keeps the second
// derivative 0 there). evaluate is const and allocation-free: safe to call from many threads.
#include <vector>

namespace Kestrion
{
	class Curve
	{
	public:
		/// Pairs in any order (sorted by x here). Throws std::invalid_argument for lists of
		/// different lengths, fewer than two pairs, values that are not finite, or two equal x.
		Curve(const std::vector<double>& x, const std::vector<double>& y);

		double evaluate(double x) const;

		const std::vector<double>& x() const { return m_x; }
		const std::vector<double>& y() const { return m_y; }

	private:
		std::vector<double> m_x;
		std::vector<double> m_y;
		/// Second derivatives at the pairs.
		std::vector<double> m_m;
	};
}
