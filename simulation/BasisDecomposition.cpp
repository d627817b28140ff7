#include "simulation/BasisDecomposition.h"

#include "host/core/Log.h"
#include "simulation/MassAttenuation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Kestrion::CT::Spectral
{
	std::vector<float> decomposeMuRhoValues(const std::vector<float>& m, const std::vector<float>& p, const std::vector<float>& q, const std::vector<float>& weights)
	{
		// Normal equations G x = r of the rows (w p, w q) against w m. They are accumulated and
		// solved in double precision: in single precision the Gram matrix of water and aluminium
		// loses about three digits more than the stored tables hold.
		double g11 = 0.0, g12 = 0.0, g22 = 0.0, r1 = 0.0, r2 = 0.0;
		const size_t n = std::min({m.size(), p.size(), q.size(), weights.size()});
		for (size_t i = 0; i < n; ++i)
		{
			const double w = weights[i];
			const double a = w * p[i], b = w * q[i], c = w * m[i];
			g11 += a * a;
			g12 += a * b;
			g22 += b * b;
			r1 += a * c;
			r2 += b * c;
		}
		// Symmetric pivoting: the larger diagonal entry first.
		const bool swapped = g22 > g11;
		if (swapped)
		{
			std::swap(g11, g22);
			std::swap(r1, r2);
		}
		const double tolerance = std::max(double(std::numeric_limits<float>::min()), 1e-6 * std::max(std::abs(g11), std::abs(g22)));
		const double d1 = g11;
		const bool firstPivot = std::abs(d1) > tolerance;
		const double l21 = firstPivot ? g12 / d1 : 0.0;
		const double d2 = g22 - l21 * g12;
		const double z1 = r1;
		const double z2 = r2 - l21 * z1;
		const double y1 = firstPivot ? z1 / d1 : 0.0;
		const double y2 = std::abs(d2) > tolerance ? z2 / d2 : 0.0;
		double x2 = y2;
		double x1 = y1 - l21 * y2;
		if (swapped)
			std::swap(x1, x2);
		return {float(x1), float(x2)};
	}

	std::vector<float> decomposeMuRho(const std::string& material, const std::string& basis1, const std::string& basis2, const std::vector<float>& energies,
	                                  const std::vector<float>& weights)
	{
		std::vector<float> m, p, q;
		if (weights.size() != energies.size() || !loadMuRho(material, energies, m) || !loadMuRho(basis1, energies, p) || !loadMuRho(basis2, energies, q))
		{
			Log::log(Log::Error, "CT.Spectral", "MuRho decomposition failed");
			return {0.0f, 0.0f};
		}
		return decomposeMuRhoValues(m, p, q, weights);
	}
}
