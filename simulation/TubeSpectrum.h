#pragma once
// X-ray tube spectra: energies (bin centres, keV) and photon fluence per bin (relative), two
// float vectors of equal length.
//
// loadXRaySpectrum reads a stored spectrum of the X-ray data repository; the repository holds
// tungsten-anode spectra for 30 ... 250 kV in steps of 10 kV at anode angle 7 degrees and 1 keV
// bins. generateXRaySpectrum computes any other through the Python interpreter that the Python
// plug-in lends out, with the spectrum package of the user's environment.
#include <string>
#include <vector>

namespace Kestrion::CT::Spectral
{
	/// The number as "%f" prints it, without trailing zeros and without a final point
	/// (120.000000 -> "120", 0.5 -> "0.5", 12.25 -> "12.25").
	std::string shortNumberText(float value);

	/// The stored spectra, for messages and the tube voltage's description: "30 to 250 kV in
	/// steps of 10 kV at anode angle 7° with 1 keV bins".
	std::string storedSpectraText();

	/// The repository name of a stored spectrum, such as "Spectrum_kV120_anodeAngle7_dE1.bin".
	std::string spectrumResourceName(float dE, float kVp, float anodeAngle);

	/// Reads the stored spectrum; bin i is centred at (i + 1.5) dE. False, with a warning in
	/// "CT.Spectral", when the repository has none for these values; the vectors are then untouched.
	bool loadXRaySpectrum(float dE, float kVp, float anodeAngle, std::vector<float>& energies, std::vector<float>& spectrum);

	/// The Python source that defines calculate_spectrum.
	const std::string& spectrumScript();
	/// The expression that calls it, e.g. "calculate_spectrum(spectrum, energyBins, 1.000000,120.000000,7.000000)".
	std::string spectrumCallText(float dE, float kVp, float anodeAngle);

	/// Computes the spectrum with the embedded script. False when no interpreter runs, the script
	/// fails or its two results are missing or differ in length; the vectors are then untouched.
	/// Why (the last line of the Python exception's text when the script fails) goes to `reason`
	/// when it is given, else to an error in "CT.Spectral".
	bool generateXRaySpectrum(float dE, float kVp, float anodeAngle, std::vector<float>& energies, std::vector<float>& spectrum, std::string* reason = nullptr);
}
