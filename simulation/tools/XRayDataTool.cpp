// Build tool: writes the plain files of the X-ray data repository into a folder, from the photon
// cross sections of xraylib.
//
//   kestrion_xraydata_tool OUTPUT_FOLDER
//
// Mass-attenuation tables "MuRho_<material>.bin": float32 E0, float32 dE, int32 n, then n float32
// values of the total mass attenuation coefficient (coherent scattering included) in mm^2/g, on
// the grid E0 = 1.0 keV, dE = 0.1 keV, n = 4999, which reaches 500.8 keV. Elements are taken by
// atomic number; compounds by the name of xraylib's NIST list, or by chemical formula where the
// list has no entry.
//
// Tube spectra "Spectrum_kV<V>_anodeAngle7_dE1.bin": V - 1 float32 photon fluences of the 1 keV
// bins centred at 1.5 ... V - 0.5 keV, from the tungsten-anode model of docs/spectral-data.md.
//
// Any failing xraylib call fails the tool, and with it the build.
#include <xraylib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
	// One compound table to write: the file name it gets and the text by which xraylib knows the
	// material.
	struct Compound
	{
		const char* name;   ///< resource name after "MuRho_"
		const char* source; ///< xraylib NIST compound name, or a chemical formula
		// True makes main look the source up in the NIST list first, so that a misspelt name stops
		// the tool with a message naming it. The cross sections are computed by the same call
		// either way.
		bool nist;
	};

	// Resource names are xraylib's NIST names with "," removed and blanks written as "_". "H2O" and
	// "CsI" are the formulas of two list entries kept under short names of their own; cadmium zinc
	// telluride is not in the list and is taken as Cd0.9Zn0.1Te.
	const Compound k_compounds[] = {
		{"12-Ddihlorobenzene", "1,2-Ddihlorobenzene", true},
		{"12-Dichloroethane", "1,2-Dichloroethane", true},
		{"A-150_Tissue-Equivalent_Plastic", "A-150 Tissue-Equivalent Plastic", true},
		{"Acetone", "Acetone", true},
		{"Acetylene", "Acetylene", true},
		{"Adenine", "Adenine", true},
		{"Adipose_Tissue_(ICRP)", "Adipose Tissue (ICRP)", true},
		{"Air_Dry_(near_sea_level)", "Air, Dry (near sea level)", true},
		{"Alanine", "Alanine", true},
		{"Aluminum_Oxide", "Aluminum Oxide", true},
		{"Amber", "Amber", true},
		{"Ammonia", "Ammonia", true},
		{"Aniline", "Aniline", true},
		{"Anthracene", "Anthracene", true},
		{"B-100_Bone-Equivalent_Plastic", "B-100 Bone-Equivalent Plastic", true},
		{"Bakelite", "Bakelite", true},
		{"Barium_Fluoride", "Barium Fluoride", true},
		{"Barium_Sulfate", "Barium Sulfate", true},
		{"Benzene", "Benzene", true},
		{"Beryllium_oxide", "Beryllium oxide", true},
		{"Bismuth_Germanium_oxide", "Bismuth Germanium oxide", true},
		{"Blood_(ICRP)", "Blood (ICRP)", true},
		{"Bone_Compact_(ICRU)", "Bone, Compact (ICRU)", true},
		{"Bone_Cortical_(ICRP)", "Bone, Cortical (ICRP)", true},
		{"Boron_Carbide", "Boron Carbide", true},
		{"Boron_Oxide", "Boron Oxide", true},
		{"Brain_(ICRP)", "Brain (ICRP)", true},
		{"Butane", "Butane", true},
		{"C-552_Air-Equivalent_Plastic", "C-552 Air-Equivalent Plastic", true},
		{"Cadmium_Telluride", "Cadmium Telluride", true},
		{"Cadmium_Tungstate", "Cadmium Tungstate", true},
		{"Cadmium_Zinc_Telluride", "Cd0.9Zn0.1Te", false},
		{"Calcium_Carbonate", "Calcium Carbonate", true},
		{"Calcium_Fluoride", "Calcium Fluoride", true},
		{"Calcium_Oxide", "Calcium Oxide", true},
		{"Calcium_Sulfate", "Calcium Sulfate", true},
		{"Calcium_Tungstate", "Calcium Tungstate", true},
		{"Carbon_Dioxide", "Carbon Dioxide", true},
		{"Carbon_Tetrachloride", "Carbon Tetrachloride", true},
		{"Cellulose_Acetate_Butyrate", "Cellulose Acetate Butyrate", true},
		{"Cellulose_Acetate_Cellophane", "Cellulose Acetate, Cellophane", true},
		{"Cellulose_Nitrate", "Cellulose Nitrate", true},
		{"Ceric_Sulfate_Dosimeter_Solution", "Ceric Sulfate Dosimeter Solution", true},
		{"Cesium_Fluoride", "Cesium Fluoride", true},
		{"Cesium_Iodide", "Cesium Iodide", true},
		{"Chlorobenzene", "Chlorobenzene", true},
		{"Chloroform", "Chloroform", true},
		{"Concrete_Portland", "Concrete, Portland", true},
		{"CsI", "CsI", false},
		{"Cyclohexane", "Cyclohexane", true},
		{"Dichlorodiethyl_Ether", "Dichlorodiethyl Ether", true},
		{"Diethyl_Ether", "Diethyl Ether", true},
		{"Dimethyl_Sulfoxide", "Dimethyl Sulfoxide", true},
		{"Ethane", "Ethane", true},
		{"Ethyl_Alcohol", "Ethyl Alcohol", true},
		{"Ethyl_Cellulose", "Ethyl Cellulose", true},
		{"Ethylene", "Ethylene", true},
		{"Eye_Lens_(ICRP)", "Eye Lens (ICRP)", true},
		{"Ferric_Oxide", "Ferric Oxide", true},
		{"Ferroboride", "Ferroboride", true},
		{"Ferrous_Oxide", "Ferrous Oxide", true},
		{"Ferrous_Sulfate_Dosimeter_Solution", "Ferrous Sulfate Dosimeter Solution", true},
		{"Freon-12", "Freon-12", true},
		{"Freon-12B2", "Freon-12B2", true},
		{"Freon-13", "Freon-13", true},
		{"Freon-13B1", "Freon-13B1", true},
		{"Freon-13I1", "Freon-13I1", true},
		{"Gadolinium_Oxysulfide", "Gadolinium Oxysulfide", true},
		{"Gallium_Arsenide", "Gallium Arsenide", true},
		{"Gel_in_Photographic_Emulsion", "Gel in Photographic Emulsion", true},
		{"Glass_Lead", "Glass, Lead", true},
		{"Glass_Plate", "Glass, Plate", true},
		{"Glass_Pyrex", "Glass, Pyrex", true},
		{"Glucose", "Glucose", true},
		{"Glutamine", "Glutamine", true},
		{"Glycerol", "Glycerol", true},
		{"Guanine", "Guanine", true},
		{"Gypsum_Plaster_of_Paris", "Gypsum, Plaster of Paris", true},
		{"H2O", "H2O", false},
		{"Kapton_Polyimide_Film", "Kapton Polyimide Film", true},
		{"Lanthanum_Oxybromide", "Lanthanum Oxybromide", true},
		{"Lanthanum_Oxysulfide", "Lanthanum Oxysulfide", true},
		{"Lead_Oxide", "Lead Oxide", true},
		{"Lithium_Amide", "Lithium Amide", true},
		{"Lithium_Carbonate", "Lithium Carbonate", true},
		{"Lithium_Fluoride", "Lithium Fluoride", true},
		{"Lithium_Hydride", "Lithium Hydride", true},
		{"Lithium_Iodide", "Lithium Iodide", true},
		{"Lithium_Oxide", "Lithium Oxide", true},
		{"Lithium_Tetraborate", "Lithium Tetraborate", true},
		{"Lung_(ICRP)", "Lung (ICRP)", true},
		{"M3_Wax", "M3 Wax", true},
		{"MS20_Tissue_Substitute", "MS20 Tissue Substitute", true},
		{"Magnesium_Carbonate", "Magnesium Carbonate", true},
		{"Magnesium_Fluoride", "Magnesium Fluoride", true},
		{"Magnesium_Oxide", "Magnesium Oxide", true},
		{"Magnesium_Tetraborate", "Magnesium Tetraborate", true},
		{"Mercuric_Iodide", "Mercuric Iodide", true},
		{"Methane", "Methane", true},
		{"Methanol", "Methanol", true},
		{"Mix_D_Wax", "Mix D Wax", true},
		{"Muscle-Equivalent_Liquid_with_Sucrose", "Muscle-Equivalent Liquid, with Sucrose", true},
		{"Muscle-Equivalent_Liquid_without_Sucrose", "Muscle-Equivalent Liquid, without Sucrose", true},
		{"Muscle_Skeletal", "Muscle, Skeletal", true},
		{"Muscle_Striated", "Muscle, Striated", true},
		{"N-Butyl_Alcohol", "N-Butyl Alcohol", true},
		{"N-Heptane", "N-Heptane", true},
		{"N-Hexane", "N-Hexane", true},
		{"N-Pentane", "N-Pentane", true},
		{"N-Propyl_Alcohol", "N-Propyl Alcohol", true},
		{"NN-Dimethyl_Formamide", "N,N-Dimethyl Formamide", true},
		{"Naphthalene", "Naphthalene", true},
		{"Nitrobenzene", "Nitrobenzene", true},
		{"Nitrous_Oxide", "Nitrous Oxide", true},
		{"Octane_Liquid", "Octane, Liquid", true},
		{"Paraffin_Wax", "Paraffin Wax", true},
		{"Photographic_Emulsion", "Photographic Emulsion", true},
		{"Plastic_Scintillator_(Vinyltoluene_based)", "Plastic Scintillator (Vinyltoluene based)", true},
		{"Plutonium_Dioxide", "Plutonium Dioxide", true},
		{"Polyacrylonitrile", "Polyacrylonitrile", true},
		{"Polycarbonate_(Makrolon_Lexan)", "Polycarbonate (Makrolon, Lexan)", true},
		{"Polychlorostyrene", "Polychlorostyrene", true},
		{"Polyethylene", "Polyethylene", true},
		{"Polyethylene_Terephthalate_(Mylar)", "Polyethylene Terephthalate (Mylar)", true},
		{"Polymethyl_Methacralate_(Lucite_Perspex)", "Polymethyl Methacralate (Lucite, Perspex)", true},
		{"Polyoxymethylene", "Polyoxymethylene", true},
		{"Polypropylene", "Polypropylene", true},
		{"Polystyrene", "Polystyrene", true},
		{"Polytetrafluoroethylene_(Teflon)", "Polytetrafluoroethylene (Teflon)", true},
		{"Polytrifluorochloroethylene", "Polytrifluorochloroethylene", true},
		{"Polyvinyl_Acetate", "Polyvinyl Acetate", true},
		{"Polyvinyl_Alcohol", "Polyvinyl Alcohol", true},
		{"Polyvinyl_Butyral", "Polyvinyl Butyral", true},
		{"Polyvinyl_Chloride", "Polyvinyl Chloride", true},
		{"Polyvinyl_Pyrrolidone", "Polyvinyl Pyrrolidone", true},
		{"Polyvinylidene_Chloride_Saran", "Polyvinylidene Chloride, Saran", true},
		{"Polyvinylidene_Fluoride", "Polyvinylidene Fluoride", true},
		{"Potassium_Iodide", "Potassium Iodide", true},
		{"Potassium_Oxide", "Potassium Oxide", true},
		{"Propane", "Propane", true},
		{"Propane_Liquid", "Propane, Liquid", true},
		{"Pyridine", "Pyridine", true},
		{"Rubber_Butyl", "Rubber, Butyl", true},
		{"Rubber_Natural", "Rubber, Natural", true},
		{"Rubber_Neoprene", "Rubber, Neoprene", true},
		{"Silicon_Dioxide", "Silicon Dioxide", true},
		{"Silver_Bromide", "Silver Bromide", true},
		{"Silver_Chloride", "Silver Chloride", true},
		{"Silver_Halides_in_Photographic_Emulsion", "Silver Halides in Photographic Emulsion", true},
		{"Silver_Iodide", "Silver Iodide", true},
		{"Skin_(ICRP)", "Skin (ICRP)", true},
		{"Sodium_Carbonate", "Sodium Carbonate", true},
		{"Sodium_Iodide", "Sodium Iodide", true},
		{"Sodium_Monoxide", "Sodium Monoxide", true},
		{"Sodium_Nitrate", "Sodium Nitrate", true},
		{"Stilbene", "Stilbene", true},
		{"Sucrose", "Sucrose", true},
		{"Terphenyl", "Terphenyl", true},
		{"Testes_(ICRP)", "Testes (ICRP)", true},
		{"Tetrachloroethylene", "Tetrachloroethylene", true},
		{"Thallium_Chloride", "Thallium Chloride", true},
		{"Tissue-Equivalent_GAS_(Methane_based)", "Tissue-Equivalent GAS (Methane based)", true},
		{"Tissue-Equivalent_GAS_(Propane_based)", "Tissue-Equivalent GAS (Propane based)", true},
		{"Tissue_Soft_(ICRP)", "Tissue, Soft (ICRP)", true},
		{"Tissue_Soft_(ICRU_four-component)", "Tissue, Soft (ICRU four-component)", true},
		{"Titanium_Dioxide", "Titanium Dioxide", true},
		{"Toluene", "Toluene", true},
		{"Trichloroethylene", "Trichloroethylene", true},
		{"Triethyl_Phosphate", "Triethyl Phosphate", true},
		{"Tungsten_Hexafluoride", "Tungsten Hexafluoride", true},
		{"Uranium_Dicarbide", "Uranium Dicarbide", true},
		{"Uranium_Monocarbide", "Uranium Monocarbide", true},
		{"Uranium_Oxide", "Uranium Oxide", true},
		{"Urea", "Urea", true},
		{"Valine", "Valine", true},
		{"Viton_Fluoroelastomer", "Viton Fluoroelastomer", true},
		{"Water_Liquid", "Water, Liquid", true},
		{"Water_Vapor", "Water Vapor", true},
		{"Xylene", "Xylene", true},
	};

	// These three values open each table file as its 12-byte header, and writeTable derives the
	// energies from them, so header and values cannot disagree.
	constexpr float k_tableE0 = 1.0f;
	constexpr float k_tableStep = 0.1f;
	// The last index is 4998, hence 4998 * 0.1 + 1.0 = 500.8 keV. A file takes 12 + 4999 * 4 =
	// 20008 bytes.
	constexpr std::int32_t k_tableCount = 4999;

	// Runs one xraylib call and turns its error report into an exception, which main catches to
	// end the tool. `what` opens the message and tells which quantity failed.
	double checked(const char* what, const std::function<double(xrl_error**)>& call)
	{
		// Has to start as null, since xraylib fills it only on failure and the test below relies
		// on that. The returned number is no substitute for the test, because a failed call also
		// returns one.
		xrl_error* error = nullptr;
		const double value = call(&error);
		if (error)
		{
			// The message belongs to the error object, so it is copied before that is freed.
			std::string text = std::string(what) + ": " + error->message;
			xrl_error_free(error);
			throw std::runtime_error(text);
		}
		// Catches NaN and infinity that come without an error, before they can reach a file.
		if (!std::isfinite(value))
			throw std::runtime_error(std::string(what) + ": not a finite value");
		return value;
	}

	void writeFile(const std::filesystem::path& path, const std::vector<char>& bytes)
	{
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		// A stream that could not be opened is already in a failed state, so this one test covers
		// opening and writing.
		if (!out.write(bytes.data(), std::streamsize(bytes.size())))
			throw std::runtime_error("cannot write " + path.string());
	}

	// Adds the bytes of the value as they lie in memory, in the byte order of the building
	// machine. The type of the argument fixes the width in the file, so callers must pass exactly
	// float or std::int32_t; a double would take 8 bytes and shift all that follows.
	template <class T>
	void append(std::vector<char>& bytes, T value)
	{
		char raw[sizeof(T)];
		std::memcpy(raw, &value, sizeof(T));
		bytes.insert(bytes.end(), raw, raw + sizeof(T));
	}

	// Builds a whole table in memory from a function that gives cm^2/g at an energy in keV. The
	// file is written after the loop, so a failing energy leaves no partial table behind.
	void writeTable(const std::filesystem::path& folder, const std::string& name, const std::function<double(double, xrl_error**)>& muRho)
	{
		std::vector<char> bytes;
		append(bytes, k_tableE0);
		append(bytes, k_tableStep);
		append(bytes, k_tableCount);
		for (std::int32_t j = 0; j < k_tableCount; ++j)
		{
			// The grid energy as the reader computes it, in single precision.
			const double energy = double(float(j) * k_tableStep + k_tableE0);
			// The material name goes into the message, as the same call serves elements and
			// compounds.
			const double cm2PerGram = checked(("mass attenuation of " + name).c_str(), [&](xrl_error** e) { return muRho(energy, e); });
			// 1 cm^2 is 100 mm^2, so 0.2 cm^2/g is stored as 20 mm^2/g.
			append(bytes, float(cm2PerGram * 100.0));
		}
		writeFile(folder / ("MuRho_" + name + ".bin"), bytes);
	}

	// Tungsten-anode spectrum model (docs/spectral-data.md).
	constexpr int k_anodeZ = 74;
	// The angle in the spectrum file names is written out as 7 in main, so a change here has to be
	// made there too. It stretches the way out of the anode by 1 / sin 7°, about 8.2 times the
	// depth.
	constexpr double k_takeOffDegrees = 7.0;
	constexpr double k_whiddington = 3.5e5;  // keV^2 cm^2 / g
	// Sets the height of the lines against the continuum, whose Kramers term carries no scale
	// factor of its own; scaling one without the other changes the shape of the spectrum.
	constexpr double k_lineConstant = 2000.0; // K-line photons per unit of omega_K (U - 1)^1.63
	constexpr double k_filterAlDensity = 2.699; // g/cm^3
	constexpr double k_filterAlCm = 0.25;       // 2.5 mm aluminium

	// Fraction of photons of the given energy that leave the anode. productionEnergy is the least
	// energy an electron must still have to make such a photon: the photon's own energy for the
	// continuum, the K edge for the K lines. It must not exceed kvp, or the depth turns negative
	// and the result exceeds 1.
	double selfAbsorption(double energy, double productionEnergy, double kvp)
	{
		// Whiddington's law gives the depth at which an electron has slowed from kvp to
		// productionEnergy, and half of it stands for the mean depth of production. For 120 and 60
		// keV that is 0.5 * (14400 - 3600) / 350000 = 0.0154 g/cm^2.
		const double depth = 0.5 * (kvp * kvp - productionEnergy * productionEnergy) / k_whiddington;
		// Photons leave at the shallow take-off angle, so the 0.0154 g/cm^2 of the example become
		// a path of 0.127 g/cm^2.
		const double path = depth / std::sin(k_takeOffDegrees * M_PI / 180.0);
		// xraylib gives cm^2/g and the path is in g/cm^2, so no density of tungsten is needed.
		const double mu = checked("tungsten attenuation", [&](xrl_error** e) { return CS_Total(k_anodeZ, energy, e); });
		return std::exp(-mu * path);
	}

	double inherentFiltration(double energy)
	{
		const double mu = checked("aluminium attenuation", [&](xrl_error** e) { return CS_Total(13, energy, e); });
		// Here the thickness is in cm, so the density has to enter: 2.699 * 0.25 = 0.675 g/cm^2 of
		// aluminium.
		return std::exp(-mu * k_filterAlDensity * k_filterAlCm);
	}

	/// Fluence of the 1 keV bins centred at 1.5 ... kvp - 0.5 keV.
	std::vector<float> spectrum(int kvp)
	{
		// One bin per keV from 1 keV up to the tube voltage: 120 kV gives 119 bins. The reader
		// relies on this start, since the file stores no energies.
		const int n = kvp - 1;
		std::vector<double> fluence(size_t(n), 0.0);
		for (int i = 0; i < n; ++i)
		{
			const double energy = i + 1.5;
			// Kramers' law for the continuum: at 120 kV the bin at 60.5 keV gets 74 * 59.5 / 60.5
			// = 72.8 before absorption. The centres run from 1.5 to kvp - 0.5, so the divisor is
			// never zero and the factor stays positive.
			const double kramers = k_anodeZ * (kvp - energy) / energy;
			fluence[size_t(i)] = kramers * selfAbsorption(energy, energy, kvp) * inherentFiltration(energy);
		}
		const double edge = checked("tungsten K edge", [](xrl_error** e) { return EdgeEnergy(k_anodeZ, K_SHELL, e); });
		// Electrons below the K edge, near 69.5 keV for tungsten, cannot eject a K electron.
		// Spectra up to 60 kV are therefore pure continuum, and those from 70 kV on get the lines.
		// The condition also keeps the base of the power below positive.
		if (kvp > edge)
		{
			const double omega = checked("tungsten K fluorescence yield", [](xrl_error** e) { return FluorYield(k_anodeZ, K_SHELL, e); });
			// Number of K photons before absorption, growing with the overvoltage kvp / edge: just
			// above the edge it is close to zero, so the lines fade in with the voltage.
			const double total = k_lineConstant * omega * std::pow(kvp / edge - 1.0, 1.63);
			const int lines[] = {KL2_LINE, KL3_LINE, KM2_LINE, KM3_LINE, KN2_LINE, KN3_LINE};
			// The sum has to be complete before the lines are added, because each share is divided
			// by it. The shares of the six lines then add up to 1 and distribute `total` in full,
			// whatever the rates of the omitted lines are.
			double rateSum = 0.0;
			for (int line : lines)
				rateSum += checked("tungsten line rate", [&](xrl_error** e) { return RadRate(k_anodeZ, line, e); });
			for (int line : lines)
			{
				const double rate = checked("tungsten line rate", [&](xrl_error** e) { return RadRate(k_anodeZ, line, e); });
				const double energy = checked("tungsten line energy", [&](xrl_error** e) { return LineEnergy(k_anodeZ, line, e); });
				// The KL3 line near 59.3 keV gives 59 - 1 = 58, the bin centred at 58 + 1.5 = 59.5
				// keV. The whole line falls into this one bin.
				const int bin = int(std::floor(energy)) - 1; // bin i spans [i + 1, i + 2) keV
				// The line is added on top of the continuum already in the bin. Its attenuation is
				// taken at the exact line energy, while the production depth follows from the
				// edge.
				if (bin >= 0 && bin < n)
					fluence[size_t(bin)] += total * rate / rateSum * selfAbsorption(energy, edge, kvp) * inherentFiltration(energy);
			}
		}
		// The range constructor converts each double to float, so the sums above keep full
		// precision until here.
		return {fluence.begin(), fluence.end()};
	}
}

// Writes the element tables, the compound tables and the spectra in turn. Failures arrive as
// exceptions and give exit code 1, a wrong call gives 2, and either stops a build that checks the
// exit code.
int main(int argc, char** argv)
{
	if (argc != 2)
	{
		std::cerr << "usage: kestrion_xraydata_tool OUTPUT_FOLDER\n";
		return 2;
	}
	try
	{
		const std::filesystem::path folder = argv[1];
		// A folder that exists already is accepted, so the tool can run again into the same place;
		// files of the same name are overwritten.
		std::filesystem::create_directories(folder);
		int tables = 0;
		for (int z = 1; z <= 98; ++z)
		{
			xrl_error* error = nullptr;
			char* symbol = AtomicNumberToSymbol(z, &error);
			if (!symbol)
				throw std::runtime_error("no symbol for atomic number " + std::to_string(z));
			// The symbol is allocated by xraylib, so it is copied and then given back with the
			// library's own xrlFree. It becomes the material part of the file name, such as
			// "MuRho_W.bin" for 74.
			const std::string name = symbol;
			xrlFree(symbol);
			writeTable(folder, name, [z](double energy, xrl_error** e) { return CS_Total(z, energy, e); });
			++tables;
		}
		for (const Compound& compound : k_compounds)
		{
			if (compound.nist)
			{
				xrl_error* error = nullptr;
				// The entry serves only as proof that the name is listed and is freed at once;
				// CS_Total_CP below takes the name itself.
				compoundDataNIST* data = GetCompoundDataNISTByName(compound.source, &error);
				if (!data)
				{
					if (error)
						xrl_error_free(error);
					throw std::runtime_error(std::string("not in the NIST compound list: ") + compound.source);
				}
				FreeCompoundDataNIST(data);
			}
			const std::string source = compound.source;
			// CS_Total_CP accepts a chemical formula as well as a NIST name, so both kinds of
			// entry share this call.
			writeTable(folder, compound.name, [source](double energy, xrl_error** e) { return CS_Total_CP(source.c_str(), energy, e); });
			++tables;
		}
		// The 98 elements leave 179 for the compound list. Adding or removing a compound means
		// changing this number too, or the tool fails after the tables are written and before the
		// first spectrum.
		if (tables != 277)
			throw std::runtime_error("expected 277 tables, made " + std::to_string(tables));
		// Makes 23 spectra. The range and the step are repeated in the text of storedSpectraText,
		// which has to follow a change here.
		for (int kvp = 30; kvp <= 250; kvp += 10)
		{
			const std::vector<float> values = spectrum(kvp);
			std::vector<char> bytes;
			for (float v : values)
				append(bytes, v);
			// Only the fluences are stored, without a header: 119 values and 476 bytes for 120 kV.
			// The integer voltage prints without decimals, which is the form that
			// spectrumResourceName produces for whole numbers.
			writeFile(folder / ("Spectrum_kV" + std::to_string(kvp) + "_anodeAngle7_dE1.bin"), bytes);
		}
	}
	catch (const std::exception& e)
	{
		std::cerr << "kestrion_xraydata_tool: " << e.what() << "\n";
		return 1;
	}
	return 0;
}
