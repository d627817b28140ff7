#pragma once
// Similarity of two images of the same layout. Kind 3 is the local normalised cross-correlation
// (LNCC): the images are cut into square (or cubic) patches, and the value is the mean over the
// patches of
//
//   NCC = sum (a - mean a)(b - mean b) / sqrt(sum (a - mean a)^2 * sum (b - mean b)^2)
//
// over the pixels of the patch, in [-1, 1]. Patches in which either image is constant carry no
// information and are left out. setPatchSize(size, stride, depth): patches are size pixels wide
// and high, their corners stride pixels apart along each axis (1: every position), and depth
// slices deep in volumes (0: as wide as they are). Masks: with masks enabled, a pixel outside the
// mask of either image takes no part.
//
// Images are read from their current copy (downloaded from the GPU when that one is newer), first
// channel only. An image is refused when it is null or, with the other image set, when its width,
// height or slice count differ from the other's.
#include <memory>

namespace Kestrion
{
	class SharedImage;
	class Mask;

	class SimilarityMeasureWrapper
	{
	public:
		enum Kind : int
		{
			LocalNormalizedCrossCorrelation = 3
		};

		/// Kinds other than 3 are refused by value() (NaN with an error).
		explicit SimilarityMeasureWrapper(int kind = LocalNormalizedCrossCorrelation);

		int kind() const { return m_kind; }
		/// Non-positive sizes and strides count as 1; a negative depth as 0.
		void setPatchSize(int size, int stride, int depth);
		int patchSize() const { return m_size; }
		int patchStride() const { return m_stride; }
		int patchDepth() const { return m_depth; }

		void clear();
		/// The image and, optionally, its mask (shared with the caller).
		bool setImage1(SharedImage* image, std::shared_ptr<const Mask> mask = nullptr);
		bool setImage2(SharedImage* image, std::shared_ptr<const Mask> mask = nullptr);
		void enableMasks(bool mask1, bool mask2);

		/// The similarity of the two images; NaN when one is missing or no patch counts.
		double value() const;

	private:
		bool accepts(SharedImage* image, SharedImage* other) const;

		int m_kind;
		int m_size = 9;
		int m_stride = 1;
		int m_depth = 0;
		bool m_mask1 = true;
		bool m_mask2 = true;
		SharedImage* m_image1 = nullptr;
		SharedImage* m_image2 = nullptr;
		std::shared_ptr<const Mask> m_maskOf1;
		std::shared_ptr<const Mask> m_maskOf2;
	};
}
