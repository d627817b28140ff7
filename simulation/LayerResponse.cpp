#include "simulation/LayerResponse.h"

#include "host/core/Log.h"
#include "simulation/MassAttenuation.h"

#include <cmath>

namespace Kestrion::CT::Spectral
{
	bool applyPrefilter(const std::vector<float>& energies, const std::string& material, float thickness, float density, std::vector<float>& spectrum)
	{
		std::vector<float> mu;
		if (spectrum.size() != energies.size() || !loadMuRho(material, energies, mu))
		{
			Log::log(Log::Error, "CT.Spectral", "Application of prefilter failed");
			return false;
		}
		for (size_t i = 0; i < spectrum.size(); ++i)
		{
			const float exponent = -mu[i] * density * thickness;
			spectrum[i] = float(double(spectrum[i]) * std::exp(double(exponent)));
		}
		return true;
	}

	bool applyDetector(const std::vector<float>& energies, const std::string& material, float thickness, float density, bool energyIntegrating, std::vector<float>& spectrum)
	{
		std::vector<float> mu;
		if (spectrum.size() != energies.size() || !loadMuRho(material, energies, mu))
		{
			Log::log(Log::Error, "CT.Spectral", "Application of detector failed");
			return false;
		}
		for (size_t i = 0; i < spectrum.size(); ++i)
		{
			const float exponent = -mu[i] * density * thickness;
			const double absorbed = 1.0 - std::exp(double(exponent));
			const double weight = energyIntegrating ? absorbed * double(energies[i]) : absorbed;
			spectrum[i] = float(weight * double(spectrum[i]));
		}
		return true;
	}
}
