#pragma once
// One frame's geometry as a configurable block: copies of the frame's "CT.Source" and
// "CT.Detector" components under the sub-blocks "sourceComponent" and "detectorComponent". Lets a
// frame's geometry live inside another configurable object (the snapshot generator keeps one per
// frame) and be saved and read with it.
#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "frame/sdk/SubProperty.h"
#include "host/core/Configurable.h"

namespace Kestrion::CT
{
	class FullGeometryRepresentationWrapper : public Configurable
	{
	public:
		FullGeometryRepresentationWrapper();
		/// Copies both components; the copied sub-properties register with the new wrapper.
		FullGeometryRepresentationWrapper(const FullGeometryRepresentationWrapper&) = default;
		FullGeometryRepresentationWrapper& operator=(const FullGeometryRepresentationWrapper&) = default;
		~FullGeometryRepresentationWrapper() override = default;

		SubProperty<SourceDataComponent> p_sourceComponent{"sourceComponent"};
		SubProperty<DetectorDataComponent> p_detectorComponent{"detectorComponent"};
	};
}
