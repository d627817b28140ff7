#pragma once
// Generator base with one transformation setup for all frames ("transformationSetup").
#include "data/GeometryGenerator.h"
#include "frame/sdk/SubProperty.h"
#include "geometry/RelativeTransformationSetupWrapper.h"

namespace Kestrion::CT::detail
{
	class GlobalTransformationGeneratorBase : public GeometryGenerator
	{
	public:
		GlobalTransformationGeneratorBase();
		/// The set is not used.
		explicit GlobalTransformationGeneratorBase(const SharedImageSet& set);
		GlobalTransformationGeneratorBase(const GlobalTransformationGeneratorBase&) = default;

		SubProperty<RelativeTransformationSetupWrapper> m_transformationSetup{"transformationSetup"};
	};
}
