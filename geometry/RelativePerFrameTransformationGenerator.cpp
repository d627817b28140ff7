/*
 * Recomputes a frame's geometry by taking the nested generator's record and applying that frame's
 * own transformation setup to it. Setups are looked up by persistent index, not by position in the
 * set, and the reference and source rule of a setup decide how the record moves. The legacy
 * conversion fills the same setups by solving for the matrix that carries the nested frame onto
 * the legacy one.
 */
#include "geometry/RelativePerFrameTransformationGenerator.h"

#include "data/ConeBeamGeometry.h"
#include "data/DetectorDataComponent.h"
#include "data/PerFrameGeometry.h"
#include "geometry/RelativeSetupEquality.h"

#include <Eigen/LU>

namespace Kestrion::CT
{
	RelativePerFrameTransformationGenerator::RelativePerFrameTransformationGenerator(const SharedImageSet& set)
		: RelativeGeneratorMixin(set)
	{
	}

	std::unique_ptr<RelativePerFrameTransformationGenerator> RelativePerFrameTransformationGenerator::fromLegacyMotion(const ConeBeamGeometry& geometry,
		const SharedImageSet& set)
	{
		auto generator = std::make_unique<RelativePerFrameTransformationGenerator>(set);
		const auto& motion = geometry.frameIsoMatrices;
		const auto legacyRecords = GeometryUtils::convertConeBeamGeometryToPerFrameGeometry(geometry, set.size());
		auto& setups = generator->m_transformationSetups;
		// The legacy motion acts between the trajectory and the global iso-matrix, which the nested
		// generator already applies (and a snapshot of stored matrices already holds the motion
		// itself): each setup is what remains between the nested frame and the legacy frame.
		for (size_t i = 0; i < motion.size() && i < setups.size() && i < legacyRecords.size(); ++i)
		{
			// The setup is still the identity here, so this yields the plain nested matrix N. A
			// fresh setup has reference World, which computes N * T; T = N^-1 * L therefore gives
			// N * N^-1 * L = L, the legacy matrix. For reference Detector the factors would have
			// to change sides.
			const Eigen::Matrix4d nested = generator->computeFullGeometryRepresentation(set, int(i)).matrixWorldToDetector;
			setups[i]->value().p_transformation.setValue(Eigen::Matrix4d(nested.inverse() * legacyRecords[i].matrixWorldToDetector));
		}
		return generator;
	}

	std::unique_ptr<GeometryGenerator> RelativePerFrameTransformationGenerator::clone() const
	{
		return std::make_unique<RelativePerFrameTransformationGenerator>(*this);
	}

	GeometryUtils::FullGeometryRepresentation RelativePerFrameTransformationGenerator::computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const
	{
		GeometryUtils::FullGeometryRepresentation record = nestedRecord(set, i);
		const auto* detector = DetectorDataComponent::get(set, i);
		// The frame's own detector component names the setup; the nested record's index serves
		// only when the frame has none.
		const int k = detector ? detector->p_persistentIndexAndRange.value()[0] : record.persistentIndexAndRange[0];
		if (k < 0 || static_cast<size_t>(k) >= m_transformationSetups.size())
		{
			Log::logLazy(Log::Error, "CT.GeometryGenerator", [&] {
				return "Frame " + std::to_string(i) + " has no transformation setup (persistent index " + std::to_string(k) + "); it is not moved.";
			});
			return record;
		}
		const RelativeTransformationSetupWrapper& setup = m_transformationSetups[static_cast<size_t>(k)]->value();
		// Changes the matrix and the source position of the local record in place; its other
		// fields stay as nested.
		setup.apply(setup.p_transformation.value(), record.matrixWorldToDetector, record.locationSourceInDetectorSpace);
		return record;
	}

	bool RelativePerFrameTransformationGenerator::isEqual(const GeometryGenerator& other) const
	{
		const auto* o = dynamic_cast<const RelativePerFrameTransformationGenerator*>(&other);
		// Sizes must agree before the loop, which indexes both lists with one k.
		if (!o || !RelativeGeneratorMixin::isEqual(other) || o->m_transformationSetups.size() != m_transformationSetups.size())
			return false;
		for (size_t k = 0; k < m_transformationSetups.size(); ++k)
			if (!detail::setupsMoveAlike(m_transformationSetups[k]->value(), o->m_transformationSetups[k]->value()))
				return false;
		return true;
	}
}
