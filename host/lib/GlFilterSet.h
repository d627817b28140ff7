#pragma once
// A filter run over every frame of an image set, into a new set (filterAll, handed over by
// takeOutput) or into the set itself (filterAllInPlace). Filter kinds are the host's numbers;
// the set makes these when none is given:
// - kind 1, smoothing: a Gaussian of standard deviation half kernel size / 2 (pixels, or mm of the
//   frame's spacing in metric mode) over taps reaching the half kernel size on either side (in
//   metric mode rounded to pixels per axis), separable along x, y and z, clamped at the edges;
// - kind 8, the noise filter (GlNoiseFilter);
// - kind 10, edge response: the gradient magnitude |grad v| by central differences (one-sided at
//   the edges) per unit of the frame's spacing, per channel. Homogeneous regions give low values.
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
		static constexpr int smoothingFilterKind = 1;
		static constexpr int noiseFilterKind = 8;
		static constexpr int edgeFilterKind = 10;

		/// `filter` null: the set makes the filter of `kind` (none for an unknown kind).
		GlFilterSet(SharedImageSet& set, int kind, std::unique_ptr<GlImageFilter> filter);
		~GlFilterSet();
		GlFilterSet(const GlFilterSet&) = delete;
		GlFilterSet& operator=(const GlFilterSet&) = delete;

		GlImageFilter* filter() const { return m_filter.get(); }

		/// The set the filter runs over from now on.
		void setInput(SharedImageSet& set) { m_set = &set; }
		/// Smoothing only: the reach of the kernel (default 1) and whether it counts in mm.
		void setHalfKernelSize(int size);
		void setMetricMode(bool metric);
		/// filterAll.
		bool compute() { return filterAll(); }

		/// Filters copies of all frames into a new set (same frame matrices, timestamps are not
		/// copied); false, with no output, when there is no filter or a frame cannot be filtered.
		bool filterAll();
		/// Filters every frame in place; false when there is no filter or a frame failed (frames
		/// before it are filtered).
		bool filterAllInPlace();
		/// The set made by the last filterAll (an empty list when there is none).
		OwningDataList takeOutput();

	private:
		SharedImageSet* m_set;
		std::unique_ptr<GlImageFilter> m_filter;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
