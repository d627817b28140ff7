#pragma once
// Coarser copies of one image, for multi-resolution work: level 0 is the image itself, each further
// level halves the width and height of the one above (2 x 2 box means of every channel, in float;
// an odd last row or column is left out, and the spacing spreads the full extent over the new
// pixels, so every level covers the image's extent). Volumes halve along the slices as well.
//
// Masks go with the levels: the mask given to level 0 reaches each coarser level when it is
// refreshed. A mask that can be resized keeps its region in texture coordinates (a box stays the
// same box); any other mask is evaluated on the finer level and a coarse pixel belongs to it when
// at least half of the fine pixels it averages do.
#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Kestrion
{
	class Mask;
	class SharedImage;

	class ImagePyramid
	{
	public:
		explicit ImagePyramid(std::shared_ptr<SharedImage> image);
		~ImagePyramid();

		/// Builds levels 1 to n - 1 from the image (n below 1 counts as 1). Levels that would
		/// have fewer than one pixel along an axis are not built.
		void createLevels(int n);
		int levels() const { return int(m_levels.size()); }
		/// Level i (0: the image itself), null outside [0, levels).
		SharedImage* level(int i) const;
		std::shared_ptr<SharedImage> levelShared(int i) const;
		/// Recomputes level l + 1 (pixels and mask) from level l; nothing for l outside [0, levels - 1).
		void propagateDown(int l);

		/// The mask of level 0 (null: none); the coarser levels get theirs from propagateDown.
		void setMask(std::shared_ptr<const Mask> mask);
		/// The mask of level i, null when it has none or i is out of range.
		std::shared_ptr<const Mask> mask(int i) const;

	private:
		std::vector<std::shared_ptr<SharedImage>> m_levels;
		std::vector<std::shared_ptr<const Mask>> m_masks;
	};
}
