#pragma once
// Base of every geometry generator: computes the per-frame geometry record of frame i of a
// projection set from a description of its own (stored snapshot, parametric trajectory, relative
// transformation of another generator, motion model). All state lives in parameters registered
// with the configurable base, so saving, loading and change signals go through the host.
//
// Per-frame data inside a generator is looked up by the frame's persistent index (the first
// element of "persistentIndexAndRange" of its "CT.Detector" component), not by its position.
//
// The base sits with the data model, which holds generators and calls them; the kinds live in
// geometry/ and reach the model only through the name factories (frame/CTFactories.h).
#include "host/core/Configurable.h"

#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	namespace GeometryUtils
	{
		struct FullGeometryRepresentation;
	}
	class GeometryGeneratorParameterWrapper;

	class GeometryGenerator : public Configurable
	{
	public:
		GeometryGenerator() = default;
		/// The set is not used; kinds whose own set constructor passes it on call this form.
		explicit GeometryGenerator(const SharedImageSet&) {}
		GeometryGenerator(const GeometryGenerator&) = default;
		~GeometryGenerator() override = 0;

		/// Writes the hidden kind identifier "id", then every registered parameter.
		void configuration(Properties* p) const override;

		virtual std::unique_ptr<GeometryGenerator> clone() const = 0;
		virtual std::string id() const = 0;

		/// The record of frame i, stamped with the frame's current persistent index and range. A frame
		/// without "CT.Detector" keeps the kind's own index and range.
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentation(const SharedImageSet& set, int i) const;
		/// One record per frame, in frame order, whatever the set's selection.
		std::vector<GeometryUtils::FullGeometryRepresentation> computeFullGeometryRepresentation(const SharedImageSet& set) const;

		/// Same kind and the kind's own comparison. Const, so that C++20's reversed candidate of a
		/// comparison between a derived kind and the base is no better than the written one.
		bool operator==(const GeometryGenerator& other) const;
		bool operator!=(const GeometryGenerator& other) const { return !(*this == other); }

		/// The numeric parameters as one vector for an optimiser, writing through the set's metadata
		/// with one recomputation per write (see GeometryGeneratorParameterWrapper).
		std::unique_ptr<GeometryGeneratorParameterWrapper> createParameterWrapper(SharedImageSet& set) const;

	protected:
		virtual GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const = 0;
		/// Called only when both identifiers are equal.
		virtual bool isEqual(const GeometryGenerator& other) const = 0;
	};
}
