#include "geometry/GlobalTransformationGeneratorBase.h"

namespace Kestrion::CT::detail
{
	GlobalTransformationGeneratorBase::GlobalTransformationGeneratorBase() { registerParameter(&m_transformationSetup); }

	GlobalTransformationGeneratorBase::GlobalTransformationGeneratorBase(const SharedImageSet&)
		: GlobalTransformationGeneratorBase()
	{
	}
}
