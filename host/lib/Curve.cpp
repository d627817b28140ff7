#include "host/lib/Curve.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace Kestrion
{
	Curve::Curve(const std::vector<double>& x, const std::vector<double>& y)
	{
		if (x.size() != y.size() || x.size() < 2)
			throw std::invalid_argument("Curve: needs at least two pairs of equal-length lists");
		std::vector<size_t> order(x.size());
		std::iota(order.begin(), order.end(), size_t{0});
		std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return x[a] < x[b]; });
		for (size_t i : order)
		{
			if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
				throw std::invalid_argument("Curve: a pair is not finite");
			if (!m_x.empty() && x[i] == m_x.back())
				throw std::invalid_argument("Curve: two pairs share one x");
			m_x.push_back(x[i]);
			m_y.push_back(y[i]);
		}
		// Natural spline: tridiagonal system for the inner second derivatives (Thomas algorithm).
		const size_t n = m_x.size();
		m_m.assign(n, 0.0);
		if (n < 3)
			return;
		std::vector<double> c(n, 0.0), d(n, 0.0);
		for (size_t i = 1; i + 1 < n; ++i)
		{
			const double h0 = m_x[i] - m_x[i - 1], h1 = m_x[i + 1] - m_x[i];
			const double a = h0 / 6, b = (h0 + h1) / 3, cc = h1 / 6;
			const double r = (m_y[i + 1] - m_y[i]) / h1 - (m_y[i] - m_y[i - 1]) / h0;
			const double denominator = b - a * c[i - 1];
			c[i] = cc / denominator;
			d[i] = (r - a * d[i - 1]) / denominator;
		}
		for (size_t i = n - 2; i >= 1; --i)
			m_m[i] = d[i] - c[i] * m_m[i + 1];
	}

	double Curve::evaluate(double x) const
	{
		const size_t n = m_x.size();
		if (x <= m_x.front() || x >= m_x.back())
		{
			// Tangent line at the nearer end pair (the second derivative there is 0).
			const bool low = x <= m_x.front();
			const size_t i = low ? 0 : n - 2;
			const double h = m_x[i + 1] - m_x[i];
			const double slope = (m_y[i + 1] - m_y[i]) / h + (low ? -h * (2 * m_m[i] + m_m[i + 1]) / 6 : h * (m_m[i] + 2 * m_m[i + 1]) / 6);
			return low ? m_y[0] + slope * (x - m_x[0]) : m_y[n - 1] + slope * (x - m_x[n - 1]);
		}
		if (std::isnan(x))
			return x;
		const size_t k = static_cast<size_t>(std::upper_bound(m_x.begin(), m_x.end(), x) - m_x.begin());
		const size_t i = k - 1;
		const double h = m_x[k] - m_x[i];
		const double a = (m_x[k] - x) / h, b = (x - m_x[i]) / h;
		return a * m_y[i] + b * m_y[k] + ((a * a * a - a) * m_m[i] + (b * b * b - b) * m_m[k]) * h * h / 6;
	}
}
