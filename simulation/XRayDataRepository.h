#pragma once
// The X-ray data repository "KestrionCTXRayData": the mass-attenuation tables ("MuRho_<material>.bin")
// and tube spectra ("Spectrum_kV<V>_anodeAngle7_dE1.bin") compiled into the plug-in enciphered.
// One instance is registered with the host's resources while the library loads and removed when
// it unloads; readers reach it through Resource::query("KestrionCTXRayData/<name>").
//
// The blocks and the key come from the build (cmake/KestrionXRayData.cmake); the key only keeps
// the data from casual reading, while the authenticated cipher keeps altered blocks out.
#include "host/core/ResourceTable.h"

#include <string>

namespace Kestrion::CT::Spectral
{
	inline constexpr const char* k_xrayDataRepository = "KestrionCTXRayData";

	/// The enciphered blocks and key of the repository, as the build made them.
	const Resource::Table& xrayDataTable();
}
