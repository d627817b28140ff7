#pragma once
// Fills the holes of one frame from the pixels around them.
//
// Holes: with a hole image, its non-zero pixels (same width and height as the frame); without
// one, the pixels outside the mask the frame carries in its set. With "dilateHoles" the holes grow
// by one pixel (8-neighbourhood) first, so that a soft object rim goes too.
//
// Filling, per channel, on the stored values:
// 1. a hole pixel with known pixels in the window of "windowRadius" pixels about it (a square of
//    2 r + 1 pixels, clipped to the frame) gets their mean;
// 2. the holes left (farther than r from every known pixel) are filled ring by ring from outside
//    in, each pixel with the mean of its already filled 8-neighbours;
// 3. "smoothingPasses" passes replace every hole pixel by the mean of its 3 x 3 neighbourhood
//    (simultaneously, the known pixels fixed), which softens the seams of the rings.
// Integer frames are rounded to nearest. Known pixels never change.
//
// Failures (status 1, logged, frame unchanged): no such frame, a frame without contents or of
// more than one slice, a hole image of another size, no mask to take the holes from, a frame
// made only of holes. Nothing to fill is a success.
#include "host/lib/Algorithm.h"

namespace Kestrion
{
	class SharedImage;
	class SharedImageSet;

	class ImageInpaintingAlgorithm : public Algorithm
	{
	public:
		/// Frame `frame` of `set`; `holes` (not owned, may be null) marks the holes.
		ImageInpaintingAlgorithm(SharedImageSet& set, int frame, const SharedImage* holes = nullptr);
		~ImageInpaintingAlgorithm() override;

		void setSmoothingPasses(int passes) { m_smoothingPasses = passes; }
		void setDilateHoles(bool on) { m_dilateHoles = on; }
		void setWindowRadius(int radius) { m_windowRadius = radius; }
		int smoothingPasses() const { return m_smoothingPasses; }
		bool dilateHoles() const { return m_dilateHoles; }
		int windowRadius() const { return m_windowRadius; }

		void compute() override;

		/// Number of hole pixels of the last compute.
		long long filledPixels() const { return m_filled; }

	private:
		SharedImageSet& m_set;
		int m_frame;
		const SharedImage* m_holes;
		int m_smoothingPasses = 2;
		bool m_dilateHoles = false;
		int m_windowRadius = 15;
		long long m_filled = 0;
	};
}
