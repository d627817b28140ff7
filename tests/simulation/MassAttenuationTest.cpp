// Mass attenuation coefficients: the stored tables against published values and against xraylib
// itself, and the resampling rules of the reader on tables made in the test.
#include "host/core/LogCapture.h"
#include "simulation/MassAttenuation.h"

#include <gtest/gtest.h>
#include <xraylib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

namespace
{
	using namespace Kestrion;
	using CT::Spectral::loadMuRho;
	using CT::Spectral::resampleMuRho;

	std::vector<unsigned char> muTableBytes(float e0, float step, std::int32_t n, const std::vector<float>& values)
	{
		std::vector<unsigned char> bytes(12 + 4 * values.size());
		std::memcpy(bytes.data(), &e0, 4);
		std::memcpy(bytes.data() + 4, &step, 4);
		std::memcpy(bytes.data() + 8, &n, 4);
		if (!values.empty())
			std::memcpy(bytes.data() + 12, values.data(), 4 * values.size());
		return bytes;
	}

	struct NistCase
	{
		const char* material;
		float energy;
		double cm2PerGram;
	};

	// Published photon attenuation values (cm^2/g, total with coherent scattering).
	TEST(MassAttenuation, StoredTablesMatchPublishedValues)
	{
		const NistCase cases[] = {
			{"H2O", 20, 0.8096}, {"H2O", 50, 0.2269}, {"H2O", 60, 0.2059}, {"H2O", 100, 0.1707},
			{"Water_Liquid", 60, 0.2059},
			{"Al", 20, 3.441}, {"Al", 50, 0.3681}, {"Al", 60, 0.2778}, {"Al", 100, 0.1704},
			{"Cu", 60, 1.593},
		};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(std::string(c.material) + " at " + std::to_string(c.energy));
			std::vector<float> mu;
			ASSERT_TRUE(loadMuRho(c.material, {c.energy}, mu));
			ASSERT_EQ(mu.size(), 1u);
			EXPECT_NEAR(mu[0] / 100.0, c.cm2PerGram, 0.03 * c.cm2PerGram);
		}
	}

	TEST(MassAttenuation, StoredTablesAreXraylibInMillimetres)
	{
		// Grid energies and midpoints, elements and compounds, across the whole grid.
		const std::vector<float> energies = {1.0f, 1.05f, 12.3f, 33.15f, 69.6f, 88.1f, 150.0f, 499.95f, 500.8f};
		for (int z : {1, 8, 13, 29, 53, 74, 82, 98})
		{
			std::vector<float> mu;
			char* symbol = AtomicNumberToSymbol(z, nullptr);
			const std::string name = symbol;
			xrlFree(symbol);
			ASSERT_TRUE(loadMuRho(name, energies, mu)) << name;
			for (size_t i = 0; i < energies.size(); ++i)
			{
				// Away from edges linear interpolation over 0.1 keV is close to the curve.
				const double below = 100.0 * CS_Total(z, std::floor(energies[i] * 10.0 + 1e-3) / 10.0, nullptr);
				const double above = 100.0 * CS_Total(z, std::ceil(energies[i] * 10.0 - 1e-3) / 10.0, nullptr);
				EXPECT_GE(mu[i], std::min(below, above) * (1 - 1e-5)) << name << " " << energies[i];
				EXPECT_LE(mu[i], std::max(below, above) * (1 + 1e-5)) << name << " " << energies[i];
			}
		}
		// Formulas, and NIST compounds by their elements' mass fractions.
		auto formula = [](const char* text) { return [text](double e) { return CS_Total_CP(text, e, nullptr); }; };
		auto nist = [](const char* text) {
			return [text](double e) {
				compoundDataNIST* data = GetCompoundDataNISTByName(text, nullptr);
				double sum = 0.0;
				for (int i = 0; data && i < data->nElements; ++i)
					sum += data->massFractions[i] * CS_Total(data->Elements[i], e, nullptr);
				FreeCompoundDataNIST(data);
				return sum;
			};
		};
		const std::vector<std::pair<std::string, std::function<double(double)>>> compounds = {
			{"H2O", formula("H2O")}, {"CsI", formula("CsI")}, {"Cadmium_Zinc_Telluride", formula("Cd0.9Zn0.1Te")},
			{"Water_Liquid", nist("Water, Liquid")}, {"Bismuth_Germanium_oxide", nist("Bismuth Germanium oxide")}};
		for (const auto& [name, muOf] : compounds)
		{
			std::vector<float> mu;
			ASSERT_TRUE(loadMuRho(name, {20.0f, 60.0f, 140.0f}, mu)) << name;
			for (auto [i, e] : {std::pair{0, 20.0}, {1, 60.0}, {2, 140.0}})
				EXPECT_NEAR(mu[size_t(i)], 100.0 * muOf(e), 2e-6 * mu[size_t(i)]) << name << " " << e;
		}
	}

	TEST(MassAttenuation, LeadRisesAcrossItsKEdge)
	{
		std::vector<float> mu;
		ASSERT_TRUE(loadMuRho("Pb", {87.9f, 88.1f}, mu));
		EXPECT_GT(mu[1], 3.5f * mu[0]);
	}

	TEST(MassAttenuation, ResamplingRules)
	{
		const auto bytes = muTableBytes(10.0f, 0.5f, 4, {8.0f, 6.0f, 5.0f, 1.0f});
		std::vector<float> mu;
		ASSERT_TRUE(resampleMuRho("MuRho_T.bin", bytes.data(), bytes.size(), {10.0f, 11.5f, 10.25f, 11.0f, 11.25f}, mu));
		ASSERT_EQ(mu.size(), 5u);
		EXPECT_FLOAT_EQ(mu[0], 8.0f);
		EXPECT_FLOAT_EQ(mu[1], 1.0f);
		EXPECT_FLOAT_EQ(mu[2], 7.0f);
		EXPECT_FLOAT_EQ(mu[3], 5.0f);
		EXPECT_FLOAT_EQ(mu[4], 3.0f);

		Log::Capture log;
		mu = {42.0f};
		EXPECT_TRUE(resampleMuRho("MuRho_T.bin", bytes.data(), bytes.size(), {}, mu));
		EXPECT_TRUE(mu.empty());
		EXPECT_TRUE(log.entries().empty());
		for (float outside : {9.999f, 11.501f, std::nanf("")})
		{
			log.clear();
			EXPECT_FALSE(resampleMuRho("MuRho_T.bin", bytes.data(), bytes.size(), {10.5f, outside}, mu)) << outside;
			const auto errors = log.entries("CT.Spectral", Log::Error);
			ASSERT_EQ(errors.size(), 1u);
			char expected[200];
			std::snprintf(expected, sizeof(expected), "Mass attenuation coeffiecients are available for the energy range: [10.000000, 11.500000]. Requested energy %f is out of range",
			              double(outside));
			EXPECT_EQ(errors[0].message, expected);
			// Entries before the offending energy were written.
			EXPECT_FLOAT_EQ(mu[0], 6.0f);
		}
	}

	TEST(MassAttenuation, EmptyShortAndMissingTablesAreRefused)
	{
		Log::Capture log;
		std::vector<float> mu;
		const auto empty = muTableBytes(1.0f, 0.1f, 0, {});
		EXPECT_FALSE(resampleMuRho("MuRho_E.bin", empty.data(), empty.size(), {1.0f}, mu));
		EXPECT_TRUE(log.contains("Requested energy 1.000000 is out of range"));

		struct Corrupt
		{
			const char* name;
			std::vector<unsigned char> bytes;
		};
		const Corrupt corrupt[] = {
			{"eleven bytes", std::vector<unsigned char>(11, 0)},
			{"count beyond the bytes", muTableBytes(1.0f, 0.1f, 5, {1, 2, 3, 4})},
			{"negative count", muTableBytes(1.0f, 0.1f, -3, {1, 2, 3})},
			{"huge count", muTableBytes(1.0f, 0.1f, 0x7fffffff, {1})},
		};
		for (const auto& c : corrupt)
		{
			log.clear();
			EXPECT_FALSE(resampleMuRho("MuRho_X.bin", c.bytes.data(), c.bytes.size(), {1.0f}, mu)) << c.name;
			EXPECT_EQ(log.count("File MuRho_X.bin does not contain any data"), 1u) << c.name;
		}

		log.clear();
		EXPECT_FALSE(loadMuRho("Unobtainium", {60.0f}, mu));
		EXPECT_EQ(log.entries().size(), 1u);
		EXPECT_EQ(log.count("Could not load mass attenuation of Unobtainium"), 1u);
		log.clear();
		EXPECT_FALSE(loadMuRho("Al", {0.5f}, mu));
		char expected[200];
		std::snprintf(expected, sizeof(expected), "Mass attenuation coeffiecients are available for the energy range: [1.000000, %f]. Requested energy 0.500000 is out of range",
		              double(1.0f + float(4998) * 0.1f));
		EXPECT_EQ(log.count(expected), 1u);
	}
}
