#pragma once
// Which parts of a volume the field-of-view crop keeps. The enumeration belongs to the volume
// post-processing algorithm, which derives from CropFanModes so that its users name it
// CBCTPostProcessing::CropFanMode; it is declared here because the solvers' crop handler and the
// crop expression leaf, which sit below that algorithm, need it too. Stored as a 32-bit integer
// and exchanged in configurations as one.
#include <cstdint>

namespace Kestrion::CT
{
	struct CropFanModes
	{
		enum CropFanMode : std::int32_t
		{
			NONE = 0,
			BOTH = 1,
			TOPONLY = 2,
			BOTTOMONLY = 3
		};
		/// The names in enumeration order, as the "values" attribute of a parameter lists them.
		static constexpr const char* cropFanModeNames = "NONE, BOTH, TOPONLY, BOTTOMONLY";
	};
}
