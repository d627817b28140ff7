#pragma once
// Moves every frame of a nested generator by one rigid transformation setup
// ("transformationSetup"), in world or in detector coordinates.
#include "geometry/GlobalTransformationGeneratorBase.h"
#include "geometry/RelativeGeneratorMixin.h"

namespace Kestrion::CT
{
	class RelativeGlobalTransformationGenerator : public detail::RelativeGeneratorMixin<detail::GlobalTransformationGeneratorBase>
	{
	public:
		/// One identity setup and no nested generator.
		RelativeGlobalTransformationGenerator() = default;
		/// One identity setup over a clone of the set's selected generator (a snapshot without one).
		explicit RelativeGlobalTransformationGenerator(const SharedImageSet& set);
		RelativeGlobalTransformationGenerator(const RelativeGlobalTransformationGenerator&) = default;
		~RelativeGlobalTransformationGenerator() override = default;

		std::unique_ptr<GeometryGenerator> clone() const override;
		std::string id() const override { return "RelativeGlobalTransformationGenerator"; }

	protected:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const override;
		/// Nested generators, then the setup's matrix (relative 1e-8), reference and source rule.
		bool isEqual(const GeometryGenerator& other) const override;
	};
}
