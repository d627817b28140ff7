#pragma once
// Mass attenuation coefficients of a material, resampled at the energies of a spectrum.
//
// The table "MuRho_<name>.bin" of the X-ray data repository holds, little-endian, float32 E0 (keV),
// float32 dE (keV), int32 n and n float32 values of mu/rho (mm^2/g) at E0 + j dE. Values between
// grid points are interpolated linearly in energy and mu/rho; there is no extrapolation.
#include <string>
#include <vector>

namespace Kestrion::CT::Spectral
{
	/// The number as "%f" prints it (six decimals), as the spectral messages and calls write numbers.
	std::string sixDecimalText(float value);

	/// mu/rho (mm^2/g) of the material at every requested energy (keV), in request order. False,
	/// with an error in "CT.Spectral", when the table is missing, holds fewer bytes than its header
	/// declares (or a negative count), or does not cover an energy; the output is then not
	/// complete. An empty request succeeds.
	bool loadMuRho(const std::string& name, const std::vector<float>& energies, std::vector<float>& muRho);

	/// The same resampling over the bytes of a table, for readers that hold one already;
	/// `resourceName` names it in the messages.
	bool resampleMuRho(const std::string& resourceName, const unsigned char* bytes, size_t size, const std::vector<float>& energies, std::vector<float>& muRho);
}
