#pragma once
// The prefilter and detector materials that the spectral simulation offers: per value, the name
// shown to the user, the name of the material's mass-attenuation table ("MuRho_<name>.bin") and
// its density in g/mm^3. Value 0 ("None") stands for an absent layer; its table is never read.
//
// The spectral simulation algorithm derives from this class, so its enumerations and tables are
// reached as SpectralXRaySimulation::PrefilterMaterials, SpectralXRaySimulation::m_prefilterDict.
#include <map>
#include <string>
#include <tuple>

namespace Kestrion::CT
{
	class SpectralMaterialTables
	{
	public:
		enum PrefilterMaterials : int
		{
			PrefilterNone = 0,
			PrefilterAluminum,
			PrefilterBeryllium,
			PrefilterCarbon,
			PrefilterCopper,
			PrefilterGold,
			PrefilterLead,
			PrefilterPTFE,
			PrefilterSilver,
			PrefilterTin,
			PrefilterTitanium,
			PrefilterTungsten
		};

		enum DetectorMaterials : int
		{
			DetectorNone = 0,
			DetectorAmorphousSelenium,
			DetectorAmorphousSilicon,
			DetectorBismuthGermaniumOxide,
			DetectorCadmiumTelluride,
			DetectorCadmiumTungstate,
			DetectorCadmiumZincTelluride,
			DetectorCesiumIodide,
			DetectorGadoliniumOxysulfide,
			DetectorSilicon,
			DetectorSodiumIodide
		};

		/// Display name, attenuation-table name, density (g/mm^3).
		using MaterialRow = std::tuple<std::string, std::string, float>;

		static std::map<PrefilterMaterials, MaterialRow> m_prefilterDict;
		static std::map<DetectorMaterials, MaterialRow> m_detectorDict;
	};
}
