/*
 * Supplies tube spectra as paired vectors of energies and weights, from one of two sources.
 * loadXRaySpectrum builds a resource name from the settings and decodes the raw floats found under
 * it, deriving the energies from the bin index. generateXRaySpectrum instead finds the running
 * Python plug-in, runs the embedded script to define a function, evaluates a call to it and copies
 * the two arrays it fills. Both report failure by returning false, and neither falls back on the
 * other.
 */
#include "simulation/TubeSpectrum.h"

#include "host/core/Log.h"
#include "host/core/PluginManager.h"
#include "host/core/Resource.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "python/PythonInterpreter.h"
#include "python/PythonPlugin.h"
#include "simulation/MassAttenuation.h"
#include "simulation/XRayDataRepository.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace Kestrion::CT::Spectral
{
	namespace
	{
		/// The float values of the first image of the set; null when it has none.
		const TypedImage<float>* firstFloatImage(const SharedImageSet& set) { return set.size() > 0 ? TypedImage<float>::cast(set.mem(0)) : nullptr; }

		/// The last line of a text that is not empty: what a Python traceback says went wrong.
		std::string lastLineOf(const std::string& text)
		{
			const auto end = text.find_last_not_of("\r\n \t");
			if (end == std::string::npos)
				return text;
			// Searching backwards from the last visible character skips trailing line breaks:
			// "Traceback\nValueError: bad\n" gives "ValueError: bad". A text of one line has no
			// break to find and starts at 0.
			const auto start = text.find_last_of("\n", end);
			return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
		}
	}

	std::string storedSpectraText() { return "30 to 250 kV in steps of 10 kV at anode angle 7° with 1 keV bins"; }

	std::string shortNumberText(float value)
	{
		std::string text = sixDecimalText(value);
		// Zeros are stripped only behind a decimal point, so the ones in 120 survive. The point
		// itself stops the search, which therefore always finds a character. Values that round to
		// zero at six decimals, such as 0.0000004, become "0".
		if (text.find('.') != std::string::npos)
		{
			text.erase(text.find_last_not_of('0') + 1);
			if (!text.empty() && text.back() == '.')
				text.pop_back();
		}
		return text;
	}

	std::string spectrumResourceName(float dE, float kVp, float anodeAngle)
	{
		// Has to match the file names of the build tool character for character, as the lookup is
		// by exact name; 120.5 kV gives "kV120.5", which that tool does not write.
		return "Spectrum_kV" + shortNumberText(kVp) + "_anodeAngle" + shortNumberText(anodeAngle) + "_dE" + shortNumberText(dE) + ".bin";
	}

	bool loadXRaySpectrum(float dE, float kVp, float anodeAngle, std::vector<float>& energies, std::vector<float>& spectrum)
	{
		const std::string path = std::string(k_xrayDataRepository) + "/" + spectrumResourceName(dE, kVp, anodeAngle);
		std::optional<ByteBuffer> bytes;
		if (Resource::contains(path))
			bytes = Resource::query(path);
		if (!bytes)
		{
			Log::logLazy(Log::Warning, "CT.Spectral", [&] {
				return "Spectrum with tube voltage = " + shortNumberText(kVp) + " kV and anode angle = " + shortNumberText(anodeAngle) + "degree not available in repository";
			});
			return false;
		}
		// The data has no header, so its size alone gives the number of bins: 476 bytes are the
		// 119 bins of 120 kV, with energies from 1.5 to 119.5 keV at dE = 1.
		const size_t n = bytes->size() / 4;
		energies.resize(n);
		for (size_t i = 0; i < n; ++i)
			energies[i] = (float(i) + 1.5f) * dE;
		spectrum.resize(n);
		if (n > 0)
			std::memcpy(spectrum.data(), bytes->data(), n * 4);
		return true;
	}

	const std::string& spectrumScript()
	{
		static const std::string script = R"(import kestrion as qzt
import numpy as np
import spekpy as sp


def calculate_spectrum(qzt_spectrum: qzt.SharedImageSet, qzt_energy_bins: qzt.SharedImageSet, dE: float, kvp: float, anode_angle: float):
    s = sp.Spek(kvp=kvp, targ="W", th=anode_angle, dk=dE, physics="kqp")
    spectrum = s.get_spectrum()
    energies = np.asarray(spectrum[0])
    fluence = np.asarray(spectrum[1])
    # photons per cm^2 per bin
    qzt_spectrum.assign_array(fluence.reshape((1, fluence.size, 1)).astype(np.float32))
    qzt_energy_bins.assign_array(energies.reshape((1, energies.size, 1)).astype(np.float32))
)";
		return script;
	}

	std::string spectrumCallText(float dE, float kVp, float anodeAngle)
	{
		// The first two names must be the keys of the variables that generateXRaySpectrum passes,
		// and the numbers follow the parameter order of the script's function.
		return "calculate_spectrum(spectrum, energyBins, " + sixDecimalText(dE) + "," + sixDecimalText(kVp) + "," + sixDecimalText(anodeAngle) + ")";
	}

	bool generateXRaySpectrum(float dE, float kVp, float anodeAngle, std::vector<float>& energies, std::vector<float>& spectrum, std::string* reason)
	{
		auto fail = [reason](const std::string& why) {
			if (reason)
				*reason = why;
			else
				Log::log(Log::Error, "CT.Spectral", why);
			return false;
		};
		PythonPlugin* plugin = nullptr;
		// The cast result is assigned inside the condition, so plugin is non-null after the loop
		// only if a record passed all the tests.
		for (const auto& record : PluginManager::get())
			if (record.state == 3 && record.plugin && (plugin = dynamic_cast<PythonPlugin*>(record.plugin)))
				break;
		if (!plugin)
			return fail("Python interpreter not available");
		// The simulation's one-line reason says why Python is off, as the plug-in's status does.
		if (!plugin->isInterpreterRunning())
			return fail(reason ? "Python interpreter not running: " + plugin->status() : std::string("Python interpreter not running"));
		PythonInterpreter* python = plugin->interpreter();
		if (!python)
			return fail("Python interpreter not running");
		auto spectrumSet = std::make_shared<SharedImageSet>();
		auto energySet = std::make_shared<SharedImageSet>();
		// The sets are shared with the script, which fills them in place; the call's own result is
		// not used.
		PythonInterpreter::Variables variables{{"spectrum", spectrumSet}, {"energyBins", energySet}};
		try
		{
			// Must come before the evaluation, because it defines the function that the call
			// names.
			python->execute(spectrumScript());
			python->evaluate(spectrumCallText(dE, kVp, anodeAngle), variables);
		}
		catch (const std::runtime_error& e)
		{
			return reason ? fail(lastLineOf(e.what())) : fail(e.what());
		}
		// Both results are indexed together later on: a missing or shorter one would be read past.
		const TypedImage<float>* weights = firstFloatImage(*spectrumSet);
		const TypedImage<float>* bins = firstFloatImage(*energySet);
		if (!weights || !bins || weights->elementCount() != bins->elementCount())
			return fail("The generated spectrum lacks its energies or weights, or their counts differ");
		const auto n = size_t(weights->elementCount());
		// The caller's vectors are first touched here, after the last check that can fail.
		spectrum.assign(weights->data(), weights->data() + n);
		energies.assign(bins->data(), bins->data() + n);
		return true;
	}
}
