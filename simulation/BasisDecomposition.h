#pragma once
// A material's mass attenuation written as a combination of two basis materials: the (c1, c2) for
// which c1 mu/rho(basis 1) + c2 mu/rho(basis 2) best matches mu/rho(material) over a spectrum's
// energies, each energy's error weighted by the square of its spectrum weight.
#include <string>
#include <vector>

namespace Kestrion::CT::Spectral
{
	/// (c1, c2); (0, 0) with errors in "CT.Spectral" when a table is missing or does not cover the
	/// energies, and (0, 0) for all-zero weights.
	std::vector<float> decomposeMuRho(const std::string& material, const std::string& basis1, const std::string& basis2, const std::vector<float>& energies,
	                                  const std::vector<float>& weights);

	/// The weighted least-squares fit over resampled values m (material), p and q (bases), all of
	/// the weights' length. The normal equations are solved by a symmetric-pivoting LDL^T
	/// factorisation; a pivot not above 1e-6 of the largest (or the smallest normal float) gives 0
	/// for its component, so that a fit over one energy stays finite and matches m there.
	std::vector<float> decomposeMuRhoValues(const std::vector<float>& m, const std::vector<float>& p, const std::vector<float>& q, const std::vector<float>& weights);
}
