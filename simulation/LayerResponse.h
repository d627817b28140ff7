#pragma once
// What a prefilter layer and the detector's absorbing layer do to a spectrum, bin by bin, in place.
// A layer is a material (attenuation-table name), a thickness d (mm) and a density rho (g/mm^3);
// with mu/rho in mm^2/g the exponent mu/rho rho d has no unit.
#include <string>
#include <vector>

namespace Kestrion::CT::Spectral
{
	/// s_i <- s_i exp(-mu_i rho d). When the table cannot be read for these energies the spectrum
	/// stays as it was, the failure is logged in "CT.Spectral" and the result is false.
	bool applyPrefilter(const std::vector<float>& energies, const std::string& material, float thickness, float density, std::vector<float>& spectrum);

	/// s_i <- a_i s_i with the absorbed fraction a_i = 1 - exp(-mu_i rho d), times E_i (keV) for an
	/// energy-integrating detector. Failure as for applyPrefilter.
	bool applyDetector(const std::vector<float>& energies, const std::string& material, float thickness, float density, bool energyIntegrating, std::vector<float>& spectrum);
}
