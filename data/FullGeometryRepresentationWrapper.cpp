#include "data/FullGeometryRepresentationWrapper.h"

namespace Kestrion::CT
{
	FullGeometryRepresentationWrapper::FullGeometryRepresentationWrapper()
	{
		registerParameter(&p_sourceComponent);
		registerParameter(&p_detectorComponent);
	}
}
