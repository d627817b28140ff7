#pragma once
// Resamples frames of an image set through their deformations (SharedImageSet::deformation(i),
// else the set's own), so that the pixels show what the deformed frame shows: output(p) =
// input(transform(p)) at every pixel centre p. The output keeps the frame's grid, pixel type,
// channels, intensity mapping and placement; integer types are rounded to nearest and clamped to
// their range. Points that fall outside the frame take the border value (clamp to edge, GL value
// 33071) or zero (clamp to border, 33069).
//
// compute() bakes every frame that has a deformation in place and removes the deformation; a set
// without any deformation is Unusable. applyTo(i) gives one frame's resampled image without
// changing the set.
#include "host/lib/Algorithm.h"

#include <memory>

namespace Kestrion
{
	class ImageDescriptor;
	class SharedImage;
	class SharedImageSet;

	class BakeDeformationAlgorithm : public Algorithm
	{
	public:
		static constexpr int clampToEdge = 33071;
		static constexpr int clampToBorder = 33069;

		/// `second` is kept for the host signature; it takes no part here.
		explicit BakeDeformationAlgorithm(SharedImageSet& set, SharedImageSet* second = nullptr);
		~BakeDeformationAlgorithm() override;

		void setNearestNeighborInterpolation(bool on) { m_nearest = on; }
		/// Only the frame's own grid is supported: the output is never enlarged to hold the whole
		/// deformed image, so `on` must be false (true makes applyTo fail).
		void setAdjustOutputSize(bool on) { m_adjustSize = on; }
		/// clampToEdge or clampToBorder; anything else makes applyTo fail.
		void setSamplerWrap(int wrap) { m_wrap = wrap; }

		/// The descriptor of the resampled frames (the representative frame's).
		ImageDescriptor estimateOutputSize() const;
		/// Frame i resampled through its deformation (an unchanged copy when it has none); null
		/// when i is out of range, the frame has no contents or the settings are not supported.
		std::unique_ptr<SharedImage> applyTo(int i) const;

		void compute() override;

	private:
		SharedImageSet& m_set;
		bool m_nearest = false;
		bool m_adjustSize = false;
		int m_wrap = clampToEdge;
	};
}
