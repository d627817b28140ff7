// The X-ray data repository as the host sees it: its names, the layouts of its tables and spectra,
// and what a tampered block or an unknown name yields.
#include "frame/EncipheredRepository.h"
#include "host/core/LogCapture.h"
#include "host/core/Resource.h"
#include "simulation/XRayDataRepository.h"

#include <gtest/gtest.h>
#include <xraylib.h>

#include <cstdint>
#include <cstring>
#include <set>

namespace
{
	using namespace Kestrion;
	using CT::Spectral::k_xrayDataRepository;

	// Checks the repository of X-ray tables and spectra through two objects: the instance
	// registered at load time, fetched here by name, and instances the tests build from the same
	// table. The built ones serve to list the names and, with one block altered, to show how a
	// failed decipherment is handled. Names come first, then the layout and size of each
	// deciphered resource, then the damaged block.
	const Resource::Repository& registeredXRayRepository()
	{
		const Resource::Repository* repository = Resource::repository(k_xrayDataRepository);
		EXPECT_NE(repository, nullptr);
		return *repository;
	}

	TEST(XRayDataRepository, RegisteredWhileTheLibraryLoadsWithExactlyItsNames)
	{
		const Resource::Repository& repository = registeredXRayRepository();
		EXPECT_EQ(repository.name(), "KestrionCTXRayData");
		const CT::EncipheredRepository copy(k_xrayDataRepository, CT::Spectral::xrayDataTable());
		const auto list = copy.names();
		const std::set<std::string> names(list.begin(), list.end());
		// The list and the set must have the same size, which shows that no name occurs twice.
		EXPECT_EQ(list.size(), 300u);
		EXPECT_EQ(names.size(), 300u);

		std::set<std::string> expected;
		for (int z = 1; z <= 98; ++z)
		{
			// xraylib allocates the symbol for the caller, so it is copied into the name and then
			// released with xrlFree.
			char* symbol = AtomicNumberToSymbol(z, nullptr);
			ASSERT_NE(symbol, nullptr);
			expected.insert("MuRho_" + std::string(symbol) + ".bin");
			xrlFree(symbol);
		}
		for (int kvp = 30; kvp <= 250; kvp += 10)
			expected.insert("Spectrum_kV" + std::to_string(kvp) + "_anodeAngle7_dE1.bin");
		for (const char* compound : {"H2O", "Water_Liquid", "CsI", "Cesium_Iodide", "Cadmium_Zinc_Telluride", "12-Ddihlorobenzene", "Bismuth_Germanium_oxide",
		                             "Polytetrafluoroethylene_(Teflon)", "Air_Dry_(near_sea_level)", "Tissue_Soft_(ICRU_four-component)", "Xylene"})
			expected.insert("MuRho_" + std::string(compound) + ".bin");
		for (const auto& name : expected)
			EXPECT_TRUE(repository.contains(name)) << name;
		// Adds one for each name with the table prefix. The remaining 300 - 277 = 23 names match
		// the spectra from 30 to 250 kV in steps of 10.
		size_t tables = 0;
		for (const auto& name : names)
			tables += name.rfind("MuRho_", 0) == 0;
		EXPECT_EQ(tables, 277u);

		Log::Capture log;
		// Near misses in case, extension, leading space and voltage: a name has to match exactly.
		for (const char* absent : {"MuRho_al.bin", "MuRho_AL.bin", "MuRho_Al", "muRho_Al.bin", " MuRho_Al.bin", "MuRho_Water_liquid.bin", "Spectrum_kV125_anodeAngle7_dE1.bin",
		                           "Spectrum_kV120_anodeAngle7_dE1", "MuRho_None.bin", "MuRho_Nylon_type_6/10.bin"})
		{
			EXPECT_FALSE(repository.contains(absent)) << absent;
			EXPECT_FALSE(repository.query(absent)) << absent;
		}
		// Asking for an unknown name is an ordinary answer and logs nothing, unlike a block that
		// fails to decipher.
		EXPECT_TRUE(log.entries().empty());
	}

	TEST(XRayDataRepository, EveryResourceDeciphersToItsLayout)
	{
		const Resource::Repository& repository = registeredXRayRepository();
		const CT::EncipheredRepository copy(k_xrayDataRepository, CT::Spectral::xrayDataTable());
		for (const auto& name : copy.names())
		{
			SCOPED_TRACE(name);
			const auto bytes = repository.query(name);
			ASSERT_TRUE(bytes);
			if (name.rfind("MuRho_", 0) == 0)
			{
				// A header of 12 bytes (start, step and count, 4 bytes each) and 4999 floats: 12 +
				// 19996 = 20008 bytes.
				ASSERT_EQ(bytes->size(), 12u + 4u * 4999u);
				float e0 = 0, step = 0;
				std::int32_t n = 0;
				// Copied out byte by byte, since the buffer need not be aligned for a float.
				std::memcpy(&e0, bytes->data(), 4);
				std::memcpy(&step, bytes->data() + 4, 4);
				std::memcpy(&n, bytes->data() + 8, 4);
				EXPECT_EQ(e0, 1.0f);
				EXPECT_EQ(step, 0.1f);
				EXPECT_EQ(n, 4999);
				float first = 0;
				std::memcpy(&first, bytes->data() + 12, 4);
				EXPECT_GT(first, 0.0f);
			}
			else
			{
				// stoi stops at the first character that is not a digit, so
				// "120_anodeAngle7_dE1.bin" gives 120. A spectrum has no header, only 119 floats
				// or 476 bytes in that case.
				const int kvp = std::stoi(name.substr(std::strlen("Spectrum_kV")));
				EXPECT_EQ(bytes->size(), 4u * size_t(kvp - 1));
			}
		}
		// The enciphered blocks: 40 bytes of nonce and tag over the plain size.
		for (const auto& entry : CT::Spectral::xrayDataTable().entries)
		{
			// An entry may be split into several pieces, so its stored size is their sum.
			size_t stored = 0;
			for (const auto& piece : entry.pieces)
				stored += piece.size();
			if (entry.name == "MuRho_Al.bin")
			{
				// 20008 plain bytes plus 40.
				EXPECT_EQ(stored, 20048u);
			}
			if (entry.name == "Spectrum_kV140_anodeAngle7_dE1.bin")
			{
				// 139 floats make 556 bytes, plus 40.
				EXPECT_EQ(stored, 596u);
			}
		}
	}

	TEST(XRayDataRepository, TamperedBlockYieldsNothingAndSaysWhich)
	{
		Resource::Table table = CT::Spectral::xrayDataTable();
		// Declared outside the loop because the table entry keeps only a view of these bytes; they
		// must outlive the repository built from it.
		std::vector<std::uint8_t> altered;
		for (auto& entry : table.entries)
			if (entry.name == "MuRho_Al.bin")
			{
				ASSERT_EQ(entry.pieces.size(), 1u);
				altered.assign(entry.pieces[0].data(), entry.pieces[0].data() + entry.pieces[0].size());
				// Flips a single bit in the middle of the block, at byte 10024 of 20048, well away
				// from both ends. That is enough to make authentication fail.
				altered[altered.size() / 2] ^= 0x01;
				entry.pieces[0] = ByteBufferView(altered.data(), altered.size());
			}
		// Makes sure the entry was found and altered; otherwise the queries below would run on an
		// unchanged table.
		ASSERT_FALSE(altered.empty());
		const CT::EncipheredRepository tampered(k_xrayDataRepository, table);
		Log::Capture log;
		EXPECT_FALSE(tampered.query("MuRho_Al.bin"));
		// The name stays listed: contains() does not depend on whether the block can be
		// deciphered.
		EXPECT_TRUE(tampered.contains("MuRho_Al.bin"));
		const auto errors = log.entries("Core.Resource.Repository", Log::Error);
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors[0].message, "Error during decryption of resource MuRho_Al.bin from repository KestrionCTXRayData");
		// The other blocks are untouched and later queries try again.
		EXPECT_TRUE(tampered.query("MuRho_Cu.bin"));
		// The failure repeats on a second query, also after another resource was read
		// successfully.
		EXPECT_FALSE(tampered.query("MuRho_Al.bin"));
	}
}
