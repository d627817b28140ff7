#pragma once
// The base of every geometry-aware expression leaf (the cosine weight, the field-of-view crop,
// the short-scan weights): during the engine's tagging pass it finds the geometry tagger already
// registered for its set or creates one of its own, and it forwards declarations and uploads to a
// tagger only when it owns it. A set is therefore declared once per program however many leaves
// use it; the first leaf the tagging pass meets over a set owns the set's tagger.
//
// The engine evaluates set expressions frame by frame and its index argument counts texture
// units, so the index list of a pass is the leaf's own frame list: every frame of the set for a
// set leaf, the one frame for the frame leaves the engine converts it into.
//
// The tagging map holds, under a key with the address of the set's ConeBeamMetadata, the address
// of the owning leaf's tagger; the expression that holds the leaf outlives the tagging pass, the
// shader generation and the uploads of that program.
#include "geometry/GeometryTagger.h"
#include "host/lib/ImageMathExprInterface.h"

#include <optional>
#include <string>
#include <vector>

namespace Kestrion::CT
{
	class ProjectiveGeometryImageMathLeaf
	{
	public:
		/// Finds or creates the tagger (numbered by the engine's counter of taggers).
		void tagAndAssignNames(ImageMath::internal::TaggingMap& tags, ImageMath::internal::CounterMap& counters, const std::string& prefix) const;
		/// The own tagger's declarations; nothing when the tagger belongs to another leaf.
		void getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const;
		void getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const;
		/// The own tagger's uploads and its result; false and nothing uploaded otherwise.
		bool setArguments(ImageMath::UniformSink& program, const std::vector<int>& indices, const std::string& prefix) const;

		/// The tagger in use (null before tagging) and its prefix.
		const GeometryTagger* tagger() const { return m_tagger; }
		const std::string& names() const { return m_names; }
		bool ownsTagger() const { return m_ownTagger.has_value(); }
		/// The frames of one pass, in list order.
		const std::vector<int>& frames() const { return m_frames; }

	protected:
		ProjectiveGeometryImageMathLeaf(const SharedImageSet& set, std::vector<int> frames);

		const SharedImageSet& m_set;
		mutable std::optional<GeometryTagger> m_ownTagger;
		mutable const GeometryTagger* m_tagger = nullptr;
		mutable std::string m_names;
		std::vector<int> m_frames;
	};
}
