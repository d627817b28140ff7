// Material tables, prefilter and detector response, and basis-material decomposition, against
// Beer-Lambert's law with mu/rho from the stored tables and from xraylib directly.
#include "host/core/LogCapture.h"
#include "host/core/Resource.h"
#include "simulation/BasisDecomposition.h"
#include "simulation/LayerResponse.h"
#include "simulation/MassAttenuation.h"
#include "simulation/SpectralMaterialTables.h"

#include <gtest/gtest.h>
#include <xraylib.h>

#include <cmath>
#include <functional>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT::Spectral;
	using Tables = Kestrion::CT::SpectralMaterialTables;

	std::vector<float> energyGrid(float first, float last, float step)
	{
		std::vector<float> e;
		for (float v = first; v <= last + 1e-3f; v += step)
			e.push_back(v);
		return e;
	}

	TEST(SpectralMaterialTables, RowsAsGivenAndEveryTableResolves)
	{
		using Row = Tables::MaterialRow;
		const std::vector<Row> prefilters = {
			{"None", "None", 0.0f}, {"Aluminum", "Al", 0.0027f}, {"Beryllium", "Be", 0.00185f}, {"Carbon", "C", 0.00226f}, {"Copper", "Cu", 0.00894f},
			{"Gold", "Au", 0.01928f}, {"Lead", "Pb", 0.01135f}, {"PTFE", "Polytetrafluoroethylene_(Teflon)", 0.0022f}, {"Silver", "Ag", 0.0105f},
			{"Tin", "Sn", 0.00729f}, {"Titanium", "Ti", 0.004506f}, {"Tungsten", "W", 0.0193f}};
		const std::vector<Row> detectors = {
			{"None", "None", 0.0f}, {"Amorphous Selenium", "Se", 0.00436f}, {"Amorphous Silicon", "Si", 0.0022f},
			{"Bismuth Germanium Oxide", "Bismuth_Germanium_oxide", 0.00713f}, {"Cadmium Telluride", "Cadmium_Telluride", 0.00585f},
			{"Cadmium Tungstate", "Cadmium_Tungstate", 0.0079f}, {"Cadmium Zinc Telluride", "Cadmium_Zinc_Telluride", 0.00578f},
			{"Cesium Iodide", "Cesium_Iodide", 0.00451f}, {"Gadolinium Oxysulfide", "Gadolinium_Oxysulfide", 0.00744f}, {"Silicon", "Si", 0.00233f},
			{"Sodium Iodide", "Sodium_Iodide", 0.00367f}};
		ASSERT_EQ(Tables::m_prefilterDict.size(), prefilters.size());
		ASSERT_EQ(Tables::m_detectorDict.size(), detectors.size());
		int key = 0;
		for (const auto& [value, row] : Tables::m_prefilterDict)
		{
			EXPECT_EQ(int(value), key);
			EXPECT_EQ(row, prefilters[size_t(key++)]);
		}
		key = 0;
		for (const auto& [value, row] : Tables::m_detectorDict)
		{
			EXPECT_EQ(int(value), key);
			EXPECT_EQ(row, detectors[size_t(key++)]);
		}
		for (const auto* rows : {&prefilters, &detectors})
			for (const auto& [display, table, density] : *rows)
			{
				const bool none = table == "None";
				EXPECT_EQ(Resource::contains("KestrionCTXRayData/MuRho_" + table + ".bin"), !none) << table;
				EXPECT_EQ(density == 0.0f, none) << display;
			}
	}

	TEST(SpectralMaterialTables, AmorphousSiliconAndSiliconShareATableButNotTheirDensity)
	{
		const std::vector<float> energies = {30.0f, 60.0f};
		auto amorphous = std::vector<float>{1.0f, 1.0f}, crystal = amorphous;
		const auto& [n1, t1, rho1] = Tables::m_detectorDict[Tables::DetectorAmorphousSilicon];
		const auto& [n2, t2, rho2] = Tables::m_detectorDict[Tables::DetectorSilicon];
		EXPECT_EQ(t1, t2);
		applyDetector(energies, t1, 1.0f, rho1, false, amorphous);
		applyDetector(energies, t2, 1.0f, rho2, false, crystal);
		for (size_t i = 0; i < energies.size(); ++i)
		{
			const double mu = 100.0 * CS_Total(14, energies[i], nullptr);
			EXPECT_NEAR(amorphous[i], 1.0 - std::exp(-mu * 0.0022), 1e-4);
			EXPECT_NEAR(crystal[i], 1.0 - std::exp(-mu * 0.00233), 1e-4);
			EXPECT_LT(amorphous[i], crystal[i]);
		}
	}

	TEST(LayerResponse, ZeroThicknessAndBeerLambert)
	{
		const std::vector<float> energies = energyGrid(20.0f, 120.0f, 10.0f);
		const std::vector<float> flat(energies.size(), 2.0f);
		auto spectrum = flat;
		applyPrefilter(energies, "Cu", 0.0f, 0.00894f, spectrum);
		EXPECT_EQ(spectrum, flat);
		applyDetector(energies, "Cesium_Iodide", 0.0f, 0.00451f, true, spectrum);
		EXPECT_EQ(spectrum, std::vector<float>(energies.size(), 0.0f));

		// 2 mm of copper at 60 keV.
		std::vector<float> one = {1.0f}, mu;
		applyPrefilter({60.0f}, "Cu", 2.0f, 0.00894f, one);
		ASSERT_TRUE(loadMuRho("Cu", {60.0f}, mu));
		EXPECT_NEAR(one[0], std::exp(-double(mu[0]) * 0.00894 * 2.0), 1e-6);
		const double nist = std::exp(-159.3 * 0.00894 * 2.0);
		EXPECT_NEAR(one[0], nist, 0.03 * nist);
	}

	TEST(LayerResponse, EnergyIntegratingDetectorWeightsByEnergy)
	{
		const std::vector<float> energies = {30.0f, 60.0f};
		std::vector<float> integrating = {1.0f, 1.0f}, counting = integrating;
		applyDetector(energies, "Cesium_Iodide", 0.5f, 0.00451f, true, integrating);
		applyDetector(energies, "Cesium_Iodide", 0.5f, 0.00451f, false, counting);
		const double a1 = 1.0 - std::exp(-100.0 * CS_Total_CP("CsI", 30.0, nullptr) * 0.00451 * 0.5);
		const double a2 = 1.0 - std::exp(-100.0 * CS_Total_CP("CsI", 60.0, nullptr) * 0.00451 * 0.5);
		EXPECT_NEAR(counting[0], a1, 1e-5);
		EXPECT_NEAR(counting[1], a2, 1e-5);
		EXPECT_NEAR(integrating[0] / integrating[1], (30.0 * a1) / (60.0 * a2), 1e-5);
	}

	TEST(LayerResponse, EnergiesBeyondTheTableLeaveTheSpectrum)
	{
		const std::vector<float> energies = {60.0f, 600.0f};
		const std::vector<float> before = {1.0f, 3.0f};
		for (bool detector : {false, true})
		{
			Log::Capture log;
			auto spectrum = before;
			if (detector)
				applyDetector(energies, "Cu", 1.0f, 0.00894f, false, spectrum);
			else
				applyPrefilter(energies, "Cu", 1.0f, 0.00894f, spectrum);
			EXPECT_EQ(spectrum, before);
			const auto errors = log.entries("CT.Spectral", Log::Error);
			ASSERT_EQ(errors.size(), 2u);
			EXPECT_NE(errors[0].message.find("Requested energy 600.000000 is out of range"), std::string::npos);
			EXPECT_EQ(errors[1].message, detector ? "Application of detector failed" : "Application of prefilter failed");
		}
	}

	TEST(BasisDecomposition, BasesDecomposeIntoThemselves)
	{
		const std::vector<float> energies = energyGrid(15.0f, 119.0f, 1.0f);
		std::vector<float> weights(energies.size());
		for (size_t i = 0; i < energies.size(); ++i)
			weights[i] = float(std::exp(-std::pow((energies[i] - 60.0) / 25.0, 2)));
		auto water = decomposeMuRho("H2O", "H2O", "Al", energies, weights);
		auto aluminium = decomposeMuRho("Al", "H2O", "Al", energies, weights);
		EXPECT_NEAR(water[0], 1.0f, 1e-5);
		EXPECT_NEAR(water[1], 0.0f, 1e-5);
		EXPECT_NEAR(aluminium[0], 0.0f, 1e-5);
		EXPECT_NEAR(aluminium[1], 1.0f, 1e-5);
	}

	TEST(BasisDecomposition, MixtureIsRecoveredForAnyPositiveWeights)
	{
		const std::vector<float> energies = energyGrid(20.0f, 150.0f, 2.0f);
		std::vector<float> p, q;
		ASSERT_TRUE(loadMuRho("H2O", energies, p));
		ASSERT_TRUE(loadMuRho("Al", energies, q));
		std::vector<float> mixture(energies.size());
		for (size_t i = 0; i < energies.size(); ++i)
			mixture[i] = 0.3f * p[i] + 0.7f * q[i];
		const std::vector<std::function<float(size_t)>> weightings = {
			[](size_t) { return 1.0f; }, [](size_t i) { return 0.01f + float(i); }, [](size_t i) { return float(std::exp(-0.1 * double(i))); },
			[](size_t i) { return i % 2 ? 1e-3f : 5.0f; }};
		for (const auto& weighting : weightings)
		{
			std::vector<float> w(energies.size());
			for (size_t i = 0; i < w.size(); ++i)
				w[i] = weighting(i);
			const auto c = decomposeMuRhoValues(mixture, p, q, w);
			EXPECT_NEAR(c[0], 0.3f, 1e-4);
			EXPECT_NEAR(c[1], 0.7f, 1e-4);
		}
	}

	TEST(BasisDecomposition, DegenerateAndFailingCases)
	{
		const std::vector<float> energies = {40.0f, 60.0f, 80.0f};
		EXPECT_EQ(decomposeMuRho("Cu", "H2O", "Al", energies, {0.0f, 0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));

		// One energy: the system has rank one; the result stays finite and matches mu/rho there.
		std::vector<float> mu;
		ASSERT_TRUE(loadMuRho("Cu", {60.0f}, mu));
		std::vector<float> p, q;
		loadMuRho("H2O", {60.0f}, p);
		loadMuRho("Al", {60.0f}, q);
		const auto c = decomposeMuRho("Cu", "H2O", "Al", {60.0f}, {0.8f});
		ASSERT_TRUE(std::isfinite(c[0]) && std::isfinite(c[1]));
		EXPECT_NEAR(c[0] * p[0] + c[1] * q[0], mu[0], 1e-5 * mu[0]);
		EXPECT_LT(std::abs(c[0]) + std::abs(c[1]), 100.0f);

		Log::Capture log;
		EXPECT_EQ(decomposeMuRho("Unobtainium", "H2O", "Al", energies, {1.0f, 1.0f, 1.0f}), (std::vector<float>{0.0f, 0.0f}));
		const auto errors = log.entries("CT.Spectral", Log::Error);
		ASSERT_EQ(errors.size(), 2u);
		EXPECT_EQ(errors[0].message, "Could not load mass attenuation of Unobtainium");
		EXPECT_EQ(errors[1].message, "MuRho decomposition failed");
	}
}
