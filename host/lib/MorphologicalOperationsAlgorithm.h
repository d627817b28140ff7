#pragma once
// Binary morphology on every frame of an image set: dilation, erosion, opening and closing.
//
// A pixel is foreground when its value is not 0 (NaN counts as background). The structuring
// element has diameter `size` pixels: the offsets (dx, dy) with dx^2 + dy^2 <= (size / 2)^2 in
// distance mode Euclidean (size 2: the centre and its four edge neighbours), with
// max(|dx|, |dy|) <= size / 2 (integer division) in distance mode Chessboard. An opening thus
// removes structures narrower than `size`. Results are binary, 1 for
// foreground and 0 for background, in the frame's own pixel type; pixels beyond the image border
// count as background for dilation and as foreground for erosion, so an object touching the
// border is not eaten from outside. Frames must be 2D (one slice) with one channel, of type
// unsigned 8-bit or 32-bit float; anything else fails the computation (status Unusable).
//
// With grey values switched on, the operations work on the pixel values instead (dilation the
// largest value under the element, erosion the smallest), the image border repeats its edge
// pixels, and results keep their values: a closing minus the image shows dark structures
// narrower than the element (a black top-hat).
//
// In place, every frame is overwritten; otherwise a new set of binary frames is made and handed
// out by takeOutput.
#include "host/lib/Algorithm.h"

#include <functional>
#include <memory>

namespace Kestrion
{
	class SharedImageSet;

	class MorphologicalOperationsAlgorithm : public Algorithm
	{
	public:
		enum Operation : int
		{
			Dilation = 0,
			Erosion = 1,
			Opening = 2,
			Closing = 3
		};
		enum DistanceMode : int
		{
			Chessboard = 0,
			Euclidean = 1
		};

		explicit MorphologicalOperationsAlgorithm(SharedImageSet& images);
		~MorphologicalOperationsAlgorithm() override;

		void setOperation(int operation) { m_operation = operation; }
		/// Diameter of the structuring element in pixels; 0 and 1 leave the binary image as it is.
		void setOperationSize(int size) { m_size = size; }
		void setDistanceMode(int mode) { m_distanceMode = mode; }
		void setInPlace(bool inPlace) { m_inPlace = inPlace; }
		void setGreyValue(bool on) { m_greyValue = on; }

		void compute() override;
		OwningDataList takeOutput() override;

	private:
		/// Writes value(x, y) into frame i (in place) or into a new frame appended to `output`.
		void store(int i, const std::function<double(int, int)>& value, SharedImageSet* output);

		SharedImageSet& m_images;
		int m_operation = Opening;
		int m_size = 1;
		int m_distanceMode = Euclidean;
		bool m_inPlace = false;
		bool m_greyValue = false;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
