#pragma once
// A filter run over every frame of an image set, into a new set (filterAll, handed over by
// takeOutput) or into the set itself (filterAllInPlace). Filter kinds are the host's numbers;
// kind 8 is the noise filter (GlNoiseFilter), made by the set when none is given.
//
// Frames are filtered on their CPU copies; a frame whose GPU copy is newer is downloaded first,
// which needs the caller's GL context.
#include "host/lib/Data.h"
#include "host/lib/GlNoiseFilter.h"

#include <memory>

namespace Kestrion
{
	class SharedImageSet;

	class GlFilterSet
	{
	public:
		static constexpr int noiseFilterKind = 8;

		/// `filter` null: the set makes the filter of `kind` (none for an unknown kind).
		GlFilterSet(SharedImageSet& set, int kind, std::unique_ptr<GlImageFilter> filter);
		~GlFilterSet();
		GlFilterSet(const GlFilterSet&) = delete;
		GlFilterSet& operator=(const GlFilterSet&) = delete;

		GlImageFilter* filter() const { return m_filter.get(); }

		/// Filters copies of all frames into a new set (same frame matrices, timestamps are not
		/// copied); false, with no output, when there is no filter or a frame cannot be filtered.
		bool filterAll();
		/// Filters every frame in place; false when there is no filter or a frame failed (frames
		/// before it are filtered).
		bool filterAllInPlace();
		/// The set made by the last filterAll (an empty list when there is none).
		OwningDataList takeOutput();

	private:
		SharedImageSet& m_set;
		std::unique_ptr<GlImageFilter> m_filter;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
