#pragma once
// Freezes the current per-frame geometry of a set: entry "storedGeometry-k" holds the "CT.Source"
// and "CT.Detector" values of the frame whose persistent index is k, and is returned for that
// frame afterwards. Later edits of the set's components do not reach the snapshot.
#include "data/FullGeometryRepresentationWrapper.h"
#include "data/GeometryGenerator.h"
#include "frame/sdk/SubProperty.h"

#include <memory>
#include <vector>

namespace Kestrion::CT
{
	class SnapshotGenerator : public GeometryGenerator
	{
	public:
		using Entry = SubProperty<FullGeometryRepresentationWrapper>;

		/// An empty snapshot.
		SnapshotGenerator() = default;
		/// Stores every frame's components (defaults for a frame that lacks one), read-only.
		explicit SnapshotGenerator(const SharedImageSet& set);
		SnapshotGenerator(const SnapshotGenerator& other);

		std::unique_ptr<GeometryGenerator> clone() const override { return std::make_unique<SnapshotGenerator>(*this); }
		std::string id() const override { return "SnapshotGenerator"; }

		/// "numStoredGeometries" first: a smaller count cuts the tail, a larger one replaces every
		/// entry by a default one, a negative one is refused with a warning, and so is one larger
		/// than the "storedGeometry-k" blocks that `p` carries when it carries any.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		const std::vector<std::unique_ptr<Entry>>& storedGeometries() const { return m_stored; }

	protected:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const override;
		bool isEqual(const GeometryGenerator& other) const override;

	private:
		Entry& append(const FullGeometryRepresentationWrapper& wrapper);

		std::vector<std::unique_ptr<Entry>> m_stored;
	};
}
