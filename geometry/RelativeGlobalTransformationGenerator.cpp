/*
 * Fetches each frame's geometry from the nested generator and applies one shared rigid setup to
 * it. Copying and comparing combine the mixin's handling of the nested generator with this class's
 * setup.
 */
#include "geometry/RelativeGlobalTransformationGenerator.h"

#include "geometry/RelativeSetupEquality.h"

namespace Kestrion::CT
{
	RelativeGlobalTransformationGenerator::RelativeGlobalTransformationGenerator(const SharedImageSet& set)
		: RelativeGeneratorMixin(set)
	{
	}

	std::unique_ptr<GeometryGenerator> RelativeGlobalTransformationGenerator::clone() const
	{
		return std::make_unique<RelativeGlobalTransformationGenerator>(*this);
	}

	GeometryUtils::FullGeometryRepresentation RelativeGlobalTransformationGenerator::computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const
	{
		GeometryUtils::FullGeometryRepresentation record = nestedRecord(set, i);
		const RelativeTransformationSetupWrapper& setup = m_transformationSetup.value();
		// Moves the matrix and the source location together, in the local record; the image
		// descriptor stays as the nested generator delivered it.
		setup.apply(setup.p_transformation.value(), record.matrixWorldToDetector, record.locationSourceInDetectorSpace);
		return record;
	}

	bool RelativeGlobalTransformationGenerator::isEqual(const GeometryGenerator& other) const
	{
		const auto* o = dynamic_cast<const RelativeGlobalTransformationGenerator*>(&other);
		// The mixin compares only nested generators, so the setups need their own test.
		return o && RelativeGeneratorMixin::isEqual(other) && detail::setupsMoveAlike(m_transformationSetup.value(), o->m_transformationSetup.value());
	}
}
