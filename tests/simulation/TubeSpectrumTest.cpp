// Tube spectra: the stored ones read from the repository, and the generator that runs the
// embedded script in the Python plug-in's interpreter. Cases that start an interpreter run in a
// child process of this program (CPython starts once per process), with the test's stand-in of
// the spectrum package on the interpreter's path.
#include "host/core/LogCapture.h"
#include "host/core/PluginLoader.h"
#include "host/core/PluginManager.h"
#include "python/PythonPlugin.h"
#include "python/PythonSettings.h"
#include "simulation/LayerResponse.h"
#include "simulation/TubeSpectrum.h"
#include "tests/python/PythonTestSupport.h"
#include "tests/support/CheckoutPaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT::Spectral;
	using Kestrion::Test::report;

	// Checks tube spectra from two sources, the stored repository and a generator that calls a
	// Python model, and compares the two. The stored ones are loaded directly in the test process.
	// The generator runs in a child process: the parent test starts this program again with a
	// scenario name in the environment, a namespace-scope initialiser sees it, runs the scenario
	// and exits before any test starts. The child reports named values and log lines, which the
	// parent then checks. Failing calls are given vectors with one known element, so that a change
	// to them shows.
	const char* const k_libpython = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1";

	// Mean of the energies weighted by the spectrum. It needs a spectrum with a non-zero sum and
	// at least as many energies as weights.
	double meanEnergy(const std::vector<float>& energies, const std::vector<float>& spectrum)
	{
		double sum = 0.0, weighted = 0.0;
		for (size_t i = 0; i < spectrum.size(); ++i)
		{
			sum += spectrum[i];
			weighted += double(spectrum[i]) * energies[i];
		}
		return weighted / sum;
	}

	TEST(TubeSpectrum, ShortNumberForms)
	{
		// The fractions used are exact in binary, so the expected texts hold no rounding digits.
		// Whole numbers must lose their decimal point and trailing zeros.
		const std::pair<float, const char*> cases[] = {{120.0f, "120"}, {0.5f, "0.5"}, {12.25f, "12.25"}, {7.0f, "7"}, {250.0f, "250"}, {0.0f, "0"}, {100.125f, "100.125"}};
		for (const auto& [value, text] : cases)
			EXPECT_EQ(shortNumberText(value), text) << value;
		// The arguments run energy step, voltage, angle, while the name puts the voltage first and
		// the step last.
		EXPECT_EQ(spectrumResourceName(1.0f, 120.0f, 7.0f), "Spectrum_kV120_anodeAngle7_dE1.bin");
		EXPECT_EQ(spectrumResourceName(0.5f, 12.25f, 10.0f), "Spectrum_kV12.25_anodeAngle10_dE0.5.bin");
		// Unlike the resource names, the call text writes its numbers with six fixed decimals.
		EXPECT_EQ(spectrumCallText(1.0f, 120.0f, 7.0f), "calculate_spectrum(spectrum, energyBins, 1.000000,120.000000,7.000000)");
	}

	TEST(TubeSpectrum, StoredSpectrumAndItsGrid)
	{
		std::vector<float> energies, spectrum;
		ASSERT_TRUE(loadXRaySpectrum(1.0f, 120.0f, 7.0f, energies, spectrum));
		// Bins of 1 keV from 1 to 120 keV make 119, with centres at 1.5, 2.5 and so on up to
		// 119.5.
		ASSERT_EQ(energies.size(), 119u);
		ASSERT_EQ(spectrum.size(), 119u);
		for (size_t i = 0; i < energies.size(); ++i)
			EXPECT_FLOAT_EQ(energies[i], 1.5f + float(i));

		// Each triple differs from the stored spectrum in one argument, so a lookup that ignored
		// voltage, angle or step would wrongly succeed.
		for (const auto& [dE, kvp, angle] : {std::tuple{1.0f, 125.0f, 7.0f}, {1.0f, 120.0f, 10.0f}, {0.5f, 120.0f, 7.0f}})
		{
			Log::Capture log;
			// Recognisable contents: a failed load has to leave both vectors as the caller passed
			// them.
			std::vector<float> e = {1.0f}, s = {2.0f};
			EXPECT_FALSE(loadXRaySpectrum(dE, kvp, angle, e, s));
			EXPECT_EQ(e, std::vector<float>{1.0f});
			EXPECT_EQ(s, std::vector<float>{2.0f});
			const auto entries = log.entries();
			ASSERT_EQ(entries.size(), 1u);
			EXPECT_EQ(entries[0].level, Log::Warning);
			EXPECT_EQ(entries[0].category, "CT.Spectral");
			EXPECT_EQ(entries[0].message, "Spectrum with tube voltage = " + shortNumberText(kvp) + " kV and anode angle = " + shortNumberText(angle) +
			                                  "degree not available in repository");
		}
	}

	TEST(TubeSpectrum, StoredSpectraArePhysical)
	{
		for (int kvp = 30; kvp <= 250; kvp += 10)
		{
			SCOPED_TRACE(kvp);
			std::vector<float> energies, spectrum;
			ASSERT_TRUE(loadXRaySpectrum(1.0f, float(kvp), 7.0f, energies, spectrum));
			// The count follows from the voltage, for example 29 bins at 30 kV and 249 at 250 kV.
			ASSERT_EQ(spectrum.size(), size_t(kvp - 1));
			for (float s : spectrum)
				EXPECT_TRUE(std::isfinite(s) && s >= 0.0f);
			EXPECT_GT(std::accumulate(spectrum.begin(), spectrum.end(), 0.0), 0.0);
			// Tungsten K alpha 1 (59.3 keV) lies in bin 58 (59 to 60 keV); its neighbours are continuum.
			if (kvp >= 70)
			{
				// Bin 59 exists only from 61 kV upwards; at 60 kV there are 59 bins and the last
				// index is 58, hence the guard at 70. The 70 kV spectrum must not show the line
				// yet, since that voltage barely exceeds tungsten's K edge near 69.5 keV.
				const bool lines = spectrum[58] > 1.5f * spectrum[57] && spectrum[58] > 1.5f * spectrum[59];
				EXPECT_EQ(lines, kvp >= 80);
			}
		}
		std::vector<float> energies, spectrum;
		ASSERT_TRUE(loadXRaySpectrum(1.0f, 120.0f, 7.0f, energies, spectrum));
		// Taken first because the prefilter changes the spectrum in place. Aluminium absorbs low
		// energies more strongly, so the mean energy of what passes must rise.
		const double before = meanEnergy(energies, spectrum);
		applyPrefilter(energies, "Al", 5.0f, 0.0027f, spectrum);
		EXPECT_GT(meanEnergy(energies, spectrum), before + 1.0);
	}

	TEST(TubeSpectrum, GeneratorNeedsARunningInterpreter)
	{
		Log::Capture log;
		std::vector<float> e = {1.0f}, s = {2.0f};
		// First stage: no Python plug-in is loaded at all, which has a message of its own.
		EXPECT_FALSE(generateXRaySpectrum(1.0f, 120.0f, 7.0f, e, s));
		EXPECT_EQ(log.count("Python interpreter not available"), 1u);

		// The plug-in loaded, but its start-up made no interpreter.
		Kestrion::Test::ScopedEnv venv("VIRTUAL_ENV", "/nonexistent/kestrion/venv");
		PluginLoader loader;
		loader.addBuiltIn("Kestrion.Python", std::make_unique<PythonPlugin>());
		// Drops the first stage's message and whatever the plug-in's start-up logged, so that the
		// single error counted below comes from the second call.
		log.clear();
		EXPECT_FALSE(generateXRaySpectrum(1.0f, 120.0f, 7.0f, e, s));
		const auto errors = log.entries("CT.Spectral", Log::Error);
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors[0].message, "Python interpreter not running");
		// Both calls used the same vectors, so one check at the end covers both failures.
		EXPECT_EQ(e, std::vector<float>{1.0f});
		EXPECT_EQ(s, std::vector<float>{2.0f});
	}

	// Packs a result into one line for the parent. A failure reports the vector sizes, so
	// "failed:1,1" means the one-element inputs kept their length. A success must have filled both
	// vectors, because the first and last energy are read.
	std::string describeSpectrum(bool ok, const std::vector<float>& energies, const std::vector<float>& spectrum)
	{
		if (!ok)
			return "failed:" + std::to_string(energies.size()) + "," + std::to_string(spectrum.size());
		char text[200];
		std::snprintf(text, sizeof(text), "%zu,%zu,%.4f,%.4f", energies.size(), spectrum.size(), double(energies.front()), double(energies.back()));
		return text;
	}

	// Runs in the child. It returns 0 even when no interpreter came up; the parent tells that case
	// by the "running" value. The steps share one interpreter, so their order matters: first
	// without the package, then with it, and last with its method replaced.
	int generatorScenario()
	{
		{
			// Set in a scope of its own so that the settings object is gone before the plug-in
			// loads and picks its interpreter library.
			PythonSettings settings;
			settings.activeEnvironment.setValue(std::string(k_libpython));
		}
		PluginLoader loader;
		loader.addBuiltIn("Kestrion.Python", std::make_unique<PythonPlugin>());
		// Ends as null if no record holds the plug-in, since each failed cast assigns null.
		PythonPlugin* python = nullptr;
		for (const auto& record : PluginManager::get())
			if ((python = dynamic_cast<PythonPlugin*>(record.plugin)))
				break;
		report("running", python && python->isInterpreterRunning() ? "yes" : "no");
		if (!python || !python->isInterpreterRunning())
			return 0;
		// Has to come before the first generator call, whose error the parent looks for in the
		// child's log.
		Kestrion::Test::reportLog();
		std::vector<float> energies = {1.0f}, spectrum = {2.0f};
		bool ok = generateXRaySpectrum(1.0f, 120.0f, 7.0f, energies, spectrum);
		report("withoutModule", describeSpectrum(ok, energies, spectrum));

		python->interpreter()->execute("import sys\nsys.path.insert(0, '" + std::string(Kestrion::Test::spectrumModuleFolder()) + "')\n");
		ok = generateXRaySpectrum(1.0f, 120.0f, 7.0f, energies, spectrum);
		report("kV120", describeSpectrum(ok, energies, spectrum));
		std::vector<float> storedEnergies, stored;
		// The comparison indexes both spectra together, so it runs only when both calls succeeded
		// and the lengths agree.
		if (ok && loadXRaySpectrum(1.0f, 120.0f, 7.0f, storedEnergies, stored) && stored.size() == spectrum.size())
		{
			// One figure covers both vectors: the weight difference relative to the stored peak
			// plus the energy difference. A bin off by 0.001 of the peak and 0.0005 in energy
			// counts as 0.0015.
			double worst = 0.0, largest = *std::max_element(stored.begin(), stored.end());
			for (size_t i = 0; i < stored.size(); ++i)
				worst = std::max(worst, std::abs(double(spectrum[i]) - stored[i]) / largest + std::abs(double(energies[i]) - storedEnergies[i]));
			report("differenceToStored", std::to_string(worst));
		}
		// A combination the repository lacks, with step, voltage and angle all different, so the
		// result has to come from the model.
		ok = generateXRaySpectrum(0.5f, 125.0f, 12.0f, energies, spectrum);
		report("kV125", describeSpectrum(ok, energies, spectrum));

		// A model whose two results differ in length fails without touching the vectors.
		python->interpreter()->execute("import spekpy, numpy\nspekpy.Spek.get_spectrum = lambda self: (numpy.arange(3.0), numpy.arange(4.0))\n");
		// The earlier successes left 248 elements in each vector; without this reset a failure
		// would not read "failed:1,1".
		energies = {1.0f};
		spectrum = {2.0f};
		ok = generateXRaySpectrum(1.0f, 100.0f, 7.0f, energies, spectrum);
		report("unequal", describeSpectrum(ok, energies, spectrum));
		return 0;
	}

	// Returns an int only so that it can initialise the constant below. With no scenario, or
	// another one, it does nothing and the tests run as usual.
	int runScenarioIfAsked()
	{
		// Other children of this program run one of its tests instead.
		const char* name = std::getenv("KESTRION_PYTHON_SCENARIO");
		if (!name || std::string(name) != "spectrumGenerator")
			return 0;
		const int code = generatorScenario();
		std::fflush(stdout);
		// Ends the process while globals are still being initialised, so main and the test runner
		// never start in this child.
		std::exit(code);
	}

	[[maybe_unused]] const int g_scenario = runScenarioIfAsked();

	TEST(TubeSpectrumProcess, GeneratedSpectraComeFromTheModel)
	{
		// Gives the child its own settings folder, so the library path it stores stays out of the
		// user's settings. The folder must live until the child has finished.
		Kestrion::Test::TempFolder settings;
		auto env = Kestrion::Test::shallowLeakCheck();
		env["KESTRION_SETTINGS_DIR"] = settings.path();
		// The name must match the one runScenarioIfAsked() compares with, or the child would run
		// as an ordinary test program.
		auto child = Kestrion::Test::runScenario("spectrumGenerator", env);
		ASSERT_EQ(child.exitCode, 0) << child.output;
		ASSERT_EQ(child.values["running"], "yes") << child.output;

		// Without the spectrum package the script's import fails, and its text is the error.
		EXPECT_EQ(child.values["withoutModule"], "failed:1,1");
		bool moduleError = false;
		for (const auto& line : child.log)
			moduleError = moduleError || (line.rfind("4|CT.Spectral|", 0) == 0 && line.find("ModuleNotFoundError: No module named 'spekpy'") != std::string::npos);
		EXPECT_TRUE(moduleError) << child.output;

		// The stand-in package implements the stored spectra's model: same bins, same values.
		EXPECT_EQ(child.values["kV120"], "119,119,1.5000,119.5000");
		// The child prints six decimals, so the figure passes up to 0.000009.
		EXPECT_LT(std::stod(child.values["differenceToStored"]), 1e-5);
		// Energies and length come from the model: 0.5 keV bins centred at 1.25 ... 124.75 keV.
		EXPECT_EQ(child.values["kV125"], "248,248,1.2500,124.7500");
		EXPECT_EQ(child.values["unequal"], "failed:1,1");
		EXPECT_TRUE(child.loggedContaining("4|CT.Spectral|The generated spectrum lacks its energies or weights, or their counts differ")) << child.output;
	}
}
