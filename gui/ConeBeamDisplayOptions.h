#pragma once
// How a projection set is shown in 3D views: which frames and geometry items are drawn, whether
// the X-ray source positions are drawn, and how opaque the projected images are. Changes reach
// the views through the change signals of the three parameters, each emitted only on a real change.
#include "frame/sdk/Parameter.h"
#include "host/lib/DataComponent.h"

namespace Kestrion
{
	class DataComponentList;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamDisplayOptions : public DataComponent<ConeBeamDisplayOptions>
	{
	public:
		/// Stored as a plain integer; values outside the list are kept, and a 3D view then draws the
		/// lines of every frame without images.
		enum RenderMode3d : int
		{
			Off = 0,
			Outline = 1,
			Trajectory = 2,
			Image = 3,
			Selection = 4,
			Everything = 5,
			Images = 6
		};
		/// The display names of the modes, in value order.
		static const char* const renderModeNames[7];

		ConeBeamDisplayOptions();
		/// The defaults; the set is not looked at.
		explicit ConeBeamDisplayOptions(const SharedImageSet& set);
		ConeBeamDisplayOptions(const ConeBeamDisplayOptions& other);
		/// Copies the three values; each parameter signals only when its value changes.
		ConeBeamDisplayOptions& operator=(const ConeBeamDisplayOptions& other);
		/// Equal values; the opacities compare as doubles, so NaN equals nothing.
		bool operator==(const ConeBeamDisplayOptions& other) const;

		std::string id() const override { return "ConeBeamDisplayOptions"; }

		/// The component of exactly this type in the list, added with its defaults when missing.
		static ConeBeamDisplayOptions& get(DataComponentList& list);
		static ConeBeamDisplayOptions& get(DataComponentList& list, const SharedImageSet& set);

		Parameter<RenderMode3d> p_renderMode3d{"renderMode3d", Image, this};
		Parameter<bool> p_renderSource{"renderSource", true, this};
		Parameter<double> p_sliceOpacity{"sliceOpacity", 1.0, this};
	};
}
