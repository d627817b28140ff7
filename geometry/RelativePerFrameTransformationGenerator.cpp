#include "geometry/RelativePerFrameTransformationGenerator.h"

#include "data/DetectorDataComponent.h"
#include "geometry/RelativeSetupEquality.h"

namespace Kestrion::CT
{
	RelativePerFrameTransformationGenerator::RelativePerFrameTransformationGenerator(const SharedImageSet& set)
		: RelativeGeneratorMixin(set)
	{
	}

	std::unique_ptr<GeometryGenerator> RelativePerFrameTransformationGenerator::clone() const
	{
		return std::make_unique<RelativePerFrameTransformationGenerator>(*this);
	}

	GeometryUtils::FullGeometryRepresentation RelativePerFrameTransformationGenerator::computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const
	{
		GeometryUtils::FullGeometryRepresentation record = nestedRecord(set, i);
		const auto* detector = DetectorDataComponent::get(set, i);
		const int k = detector ? detector->p_persistentIndexAndRange.value()[0] : record.persistentIndexAndRange[0];
		if (k < 0 || static_cast<size_t>(k) >= m_transformationSetups.size())
		{
			Log::logLazy(Log::Error, "CT.GeometryGenerator", [&] {
				return "Frame " + std::to_string(i) + " has no transformation setup (persistent index " + std::to_string(k) + "); it is not moved.";
			});
			return record;
		}
		const RelativeTransformationSetupWrapper& setup = m_transformationSetups[static_cast<size_t>(k)]->value();
		setup.apply(setup.p_transformation.value(), record.matrixWorldToDetector, record.locationSourceInDetectorSpace);
		return record;
	}

	bool RelativePerFrameTransformationGenerator::isEqual(const GeometryGenerator& other)
	{
		const auto* o = dynamic_cast<const RelativePerFrameTransformationGenerator*>(&other);
		if (!o || !RelativeGeneratorMixin::isEqual(other) || o->m_transformationSetups.size() != m_transformationSetups.size())
			return false;
		for (size_t k = 0; k < m_transformationSetups.size(); ++k)
			if (!detail::setupsMoveAlike(m_transformationSetups[k]->value(), o->m_transformationSetups[k]->value()))
				return false;
		return true;
	}
}
