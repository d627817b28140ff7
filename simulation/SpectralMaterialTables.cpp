#include "simulation/SpectralMaterialTables.h"

namespace Kestrion::CT
{
	// Densities are handbook values; titanium, tungsten, bismuth germanium oxide (Bi4Ge3O12) and
	// cadmium zinc telluride (Cd0.9Zn0.1Te, as its attenuation table) included.
	std::map<SpectralMaterialTables::PrefilterMaterials, SpectralMaterialTables::MaterialRow> SpectralMaterialTables::m_prefilterDict = {
		{PrefilterNone, {"None", "None", 0.0f}},
		{PrefilterAluminum, {"Aluminum", "Al", 0.0027f}},
		{PrefilterBeryllium, {"Beryllium", "Be", 0.00185f}},
		{PrefilterCarbon, {"Carbon", "C", 0.00226f}},
		{PrefilterCopper, {"Copper", "Cu", 0.00894f}},
		{PrefilterGold, {"Gold", "Au", 0.01928f}},
		{PrefilterLead, {"Lead", "Pb", 0.01135f}},
		{PrefilterPTFE, {"PTFE", "Polytetrafluoroethylene_(Teflon)", 0.0022f}},
		{PrefilterSilver, {"Silver", "Ag", 0.0105f}},
		{PrefilterTin, {"Tin", "Sn", 0.00729f}},
		{PrefilterTitanium, {"Titanium", "Ti", 0.004506f}},
		{PrefilterTungsten, {"Tungsten", "W", 0.0193f}},
	};

	std::map<SpectralMaterialTables::DetectorMaterials, SpectralMaterialTables::MaterialRow> SpectralMaterialTables::m_detectorDict = {
		{DetectorNone, {"None", "None", 0.0f}},
		{DetectorAmorphousSelenium, {"Amorphous Selenium", "Se", 0.00436f}},
		{DetectorAmorphousSilicon, {"Amorphous Silicon", "Si", 0.0022f}},
		{DetectorBismuthGermaniumOxide, {"Bismuth Germanium Oxide", "Bismuth_Germanium_oxide", 0.00713f}},
		{DetectorCadmiumTelluride, {"Cadmium Telluride", "Cadmium_Telluride", 0.00585f}},
		{DetectorCadmiumTungstate, {"Cadmium Tungstate", "Cadmium_Tungstate", 0.0079f}},
		{DetectorCadmiumZincTelluride, {"Cadmium Zinc Telluride", "Cadmium_Zinc_Telluride", 0.00578f}},
		{DetectorCesiumIodide, {"Cesium Iodide", "Cesium_Iodide", 0.00451f}},
		{DetectorGadoliniumOxysulfide, {"Gadolinium Oxysulfide", "Gadolinium_Oxysulfide", 0.00744f}},
		{DetectorSilicon, {"Silicon", "Si", 0.00233f}},
		{DetectorSodiumIodide, {"Sodium Iodide", "Sodium_Iodide", 0.00367f}},
	};
}
