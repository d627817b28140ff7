#include "geometry/ProjectiveGeometryImageMathLeaf.h"

#include "data/ConeBeamMetadata.h"

#include <typeindex>

namespace Kestrion::CT
{
	namespace
	{
		// The engine's tagging map stores names (std::string pointers); a geometry key stores the
		// tagger's address in that slot and only geometry leaves look it up, so the pointer is
		// converted there and back and never read as a string.
		static_assert(alignof(std::string) <= alignof(GeometryTagger));

		const std::string* asEntry(const GeometryTagger* tagger) { return reinterpret_cast<const std::string*>(tagger); }
		const GeometryTagger* fromEntry(const std::string* entry) { return reinterpret_cast<const GeometryTagger*>(entry); }
	}

	ProjectiveGeometryImageMathLeaf::ProjectiveGeometryImageMathLeaf(const SharedImageSet& set, std::vector<int> frames)
		: m_set(set)
		, m_frames(std::move(frames))
	{
	}

	void ProjectiveGeometryImageMathLeaf::tagAndAssignNames(ImageMath::internal::TaggingMap& tags, ImageMath::internal::CounterMap& counters,
	                                                        const std::string&) const
	{
		const ConeBeamMetadata* metadata = ConeBeamMetadata::get(m_set);
		const ImageMath::internal::TaggingIndex key{metadata ? static_cast<const void*>(metadata) : static_cast<const void*>(&m_set)};
		if (auto found = tags.find(key); found != tags.end())
		{
			m_tagger = fromEntry(found->second);
			m_names = m_tagger->prefix();
			// A tagger left from an earlier pass would declare the set's names a second time.
			if (m_ownTagger && &*m_ownTagger != m_tagger)
				m_ownTagger.reset();
			return;
		}
		const int n = counters[std::type_index(typeid(GeometryTagger))]++;
		m_ownTagger.emplace(m_set, n);
		m_names = m_ownTagger->prefix();
		tags[key] = asEntry(&*m_ownTagger);
		m_tagger = &*m_ownTagger;
	}

	void ProjectiveGeometryImageMathLeaf::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		if (m_ownTagger)
			m_ownTagger->getUniformDefinitionList(out, indices, prefix);
	}

	void ProjectiveGeometryImageMathLeaf::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		if (m_ownTagger)
			m_ownTagger->getVariableDefinitionList(out, indices, prefix);
	}

	bool ProjectiveGeometryImageMathLeaf::setArguments(ImageMath::UniformSink& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		return m_ownTagger && m_ownTagger->setArguments(program, prefix, indices);
	}
}
