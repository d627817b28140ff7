#include "gui/ConeBeamDisplayOptions.h"

#include "frame/sdk/DataComponentList.h"

namespace Kestrion::CT
{
	const char* const ConeBeamDisplayOptions::renderModeNames[7] = {"Off", "Outline", "Trajectory", "Image", "Selection", "Everything", "Images"};

	ConeBeamDisplayOptions::ConeBeamDisplayOptions() = default;

	ConeBeamDisplayOptions::ConeBeamDisplayOptions(const SharedImageSet&) {}

	ConeBeamDisplayOptions::ConeBeamDisplayOptions(const ConeBeamDisplayOptions& other)
		: DataComponent<ConeBeamDisplayOptions>()
	{
		*this = other;
	}

	ConeBeamDisplayOptions& ConeBeamDisplayOptions::operator=(const ConeBeamDisplayOptions& other)
	{
		p_renderMode3d.setValue(other.p_renderMode3d.value());
		p_renderSource.setValue(other.p_renderSource.value());
		p_sliceOpacity.setValue(other.p_sliceOpacity.value());
		return *this;
	}

	bool ConeBeamDisplayOptions::operator==(const ConeBeamDisplayOptions& other) const
	{
		return p_renderMode3d.value() == other.p_renderMode3d.value() && p_renderSource.value() == other.p_renderSource.value() &&
			   p_sliceOpacity.value() == other.p_sliceOpacity.value();
	}

	ConeBeamDisplayOptions& ConeBeamDisplayOptions::get(DataComponentList& list) { return list.getOrCreate<ConeBeamDisplayOptions>(); }

	ConeBeamDisplayOptions& ConeBeamDisplayOptions::get(DataComponentList& list, const SharedImageSet& set)
	{
		return list.getOrCreate<ConeBeamDisplayOptions>(set);
	}
}
