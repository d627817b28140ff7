#pragma once
// Moves each frame of a nested generator by its own rigid transformation setup,
// "transformationSetup-k" for the frame whose persistent index is k, so that the corrections
// stay with their frames when other frames are removed from the set.
#include "geometry/PerFrameTransformationGeneratorBase.h"
#include "geometry/RelativeGeneratorMixin.h"

namespace Kestrion::CT
{
	class ConeBeamGeometry;

	class RelativePerFrameTransformationGenerator : public detail::RelativeGeneratorMixin<detail::PerFrameTransformationGeneratorBase>
	{
	public:
		/// No setups and no nested generator.
		RelativePerFrameTransformationGenerator() = default;
		/// One identity setup per frame over a clone of the set's selected generator (a snapshot
		/// without one).
		explicit RelativePerFrameTransformationGenerator(const SharedImageSet& set);
		RelativePerFrameTransformationGenerator(const RelativePerFrameTransformationGenerator&) = default;
		/// The legacy geometry's per-frame motion over the set's selected generator: each setup
		/// moves the nested frame onto the legacy frame, for the frames the motion list covers.
		static std::unique_ptr<RelativePerFrameTransformationGenerator> fromLegacyMotion(const ConeBeamGeometry& geometry, const SharedImageSet& set);
		~RelativePerFrameTransformationGenerator() override = default;

		std::unique_ptr<GeometryGenerator> clone() const override;
		std::string id() const override { return "RelativePerFrameTransformationGenerator"; }

	protected:
		/// A frame whose persistent index has no setup keeps the nested record (logged as an error).
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const override;
		/// Nested generators, the number of setups, and each setup's matrix (relative 1e-8),
		/// reference and source rule.
		bool isEqual(const GeometryGenerator& other) const override;
	};
}
