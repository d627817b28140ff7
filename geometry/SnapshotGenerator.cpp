/*
 * Keeps a list of source and detector components copied from a set and answers geometry requests
 * from that list instead of the live components. A request reads the persistent index from the
 * frame's live detector component and uses it as the position in the list; the image descriptor
 * also still comes from the live set. Entries are created through one helper that names and
 * registers them, whether they come from a set, a copy or a saved count. When loading, the count
 * is settled before the base class configures, so that the list has its final length by then.
 */
#include "geometry/SnapshotGenerator.h"

#include "data/FullGeometryRepresentation.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	namespace
	{
		// Counts blocks by name prefix only; neither their numbering nor their content is checked.
		size_t storedEntryBlocks(const Properties& p)
		{
			size_t n = 0;
			for (const Properties* block : p.subPropertiesList())
				n += block->name().starts_with("storedGeometry-") ? 1 : 0;
			return n;
		}
	}

	SnapshotGenerator::SnapshotGenerator(const SharedImageSet& set)
	{
		m_stored.reserve(static_cast<size_t>(set.size()));
		for (int k = 0; k < set.size(); ++k)
		{
			// A component that the frame lacks keeps the default value of this fresh wrapper.
			FullGeometryRepresentationWrapper wrapper;
			if (const auto* source = SourceDataComponent::get(set, k))
				wrapper.p_sourceComponent.setValue(*source);
			if (const auto* detector = DetectorDataComponent::get(set, k))
				wrapper.p_detectorComponent.setValue(*detector);
			Entry& entry = append(wrapper);
			entry->p_sourceComponent->p_locationSourceInDetectorSpace.setAttribute("read-only", "true");
			entry->p_detectorComponent->p_matrixWorldToDetector.setAttribute("read-only", "true");
			entry->p_detectorComponent->p_persistentIndexAndRange.setAttribute("read-only", "true");
		}
	}

	SnapshotGenerator::SnapshotGenerator(const SnapshotGenerator& other)
		: GeometryGenerator(other)
	{
		m_stored.reserve(other.m_stored.size());
		for (const auto& entry : other.m_stored)
		{
			// Entries are rebuilt, not shared, so that this object registers parameters it owns.
			// The helper passes on only the value, hence the separate copy of the attributes, such
			// as the hidden or read-only marks an entry itself may carry.
			Entry& copy = append(entry->value());
			for (const auto& [key, value] : entry->attributes())
				copy.setAttribute(key, value);
		}
	}

	SnapshotGenerator::Entry& SnapshotGenerator::append(const FullGeometryRepresentationWrapper& wrapper)
	{
		// The name uses the size before the insertion, so the first entry is "storedGeometry-0".
		// Holding entries by pointer keeps the registered addresses valid when the vector
		// reallocates.
		m_stored.push_back(std::make_unique<Entry>("storedGeometry-" + std::to_string(m_stored.size()), wrapper));
		registerParameter(m_stored.back().get());
		return *m_stored.back();
	}

	void SnapshotGenerator::configure(const Properties* p)
	{
		if (!p)
			return;
		int m = 0;
		if (p->param("numStoredGeometries", m))
		{
			// With 5 entries, a count of 3 drops entries 3 and 4. A count of 10 with 2 blocks
			// present is ignored, but with no blocks present it yields 10 default entries. The
			// block test has to precede the growth, which reserves and fills memory for the full
			// count.
			if (m < 0)
				Log::logLazy(Log::Warning, "CT.GeometryGenerator", [&] { return "Ignoring the negative count numStoredGeometries = " + std::to_string(m) + "."; });
			else if (static_cast<size_t>(m) < m_stored.size())
				m_stored.resize(static_cast<size_t>(m));
			else if (const size_t present = storedEntryBlocks(*p); present > 0 && static_cast<size_t>(m) > present)
				// A saved list carries every entry; one that claims more than it carries is damaged,
				// and growing to its count would let a few bytes claim gigabytes.
				Log::logLazy(Log::Warning, "CT.GeometryGenerator", [&] {
					return "Ignoring numStoredGeometries = " + std::to_string(m) + ": only " + std::to_string(present) + " stored geometries are present.";
				});
			else if (static_cast<size_t>(m) > m_stored.size())
			{
				m_stored.clear();
				m_stored.reserve(static_cast<size_t>(m));
				for (int k = 0; k < m; ++k)
					append(FullGeometryRepresentationWrapper());
			}
		}
		GeometryGenerator::configure(p);
	}

	void SnapshotGenerator::configuration(Properties* p) const
	{
		if (!p)
			return;
		p->setParam("numStoredGeometries", static_cast<std::uint64_t>(m_stored.size()));
		p->setParamAttributes("numStoredGeometries", {{"hidden", "true"}});
		GeometryGenerator::configuration(p);
	}

	GeometryUtils::FullGeometryRepresentation SnapshotGenerator::computeFullGeometryRepresentationImpl(const SharedImageSet& set, int i) const
	{
		const auto* detector = DetectorDataComponent::get(set, i);
		// A frame without a detector component gets -1 and so takes the error path below.
		const int k = detector ? detector->p_persistentIndexAndRange.value()[0] : -1;
		std::optional<ImageDescriptorWorld> descriptor;
		// The range check keeps an invalid frame number away from the set; the descriptor is then
		// left empty.
		if (i >= 0 && i < set.size())
			descriptor = set.get(i)->descriptorWorld();
		if (k < 0 || static_cast<size_t>(k) >= m_stored.size())
		{
			Log::logLazy(Log::Error, "CT.GeometryGenerator", [&] {
				return "Frame " + std::to_string(i) + " has no stored geometry (persistent index " + std::to_string(k) + "); using the identity.";
			});
			GeometryUtils::FullGeometryRepresentation fallback;
			// Even the identity fallback carries the frame's descriptor.
			fallback.imageDescriptorWorld = descriptor;
			return fallback;
		}
		const auto& stored = m_stored[static_cast<size_t>(k)]->value();
		return GeometryUtils::FullGeometryRepresentation(*stored.p_sourceComponent, *stored.p_detectorComponent, descriptor);
	}

	bool SnapshotGenerator::isEqual(const GeometryGenerator& other) const
	{
		const auto* o = dynamic_cast<const SnapshotGenerator*>(&other);
		// A generator of another type gives a null pointer, and lists of different length are
		// unequal before any entry is touched.
		if (!o || o->m_stored.size() != m_stored.size())
			return false;
		for (size_t k = 0; k < m_stored.size(); ++k)
		{
			const auto& a = m_stored[k]->value();
			const auto& b = o->m_stored[k]->value();
			if (!(*a.p_sourceComponent == *b.p_sourceComponent) || !(*a.p_detectorComponent == *b.p_detectorComponent))
				return false;
		}
		return true;
	}
}
