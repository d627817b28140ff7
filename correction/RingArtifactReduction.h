#pragma once
// Removes rings concentric with the slice centre from a volume, slice by slice: each slice is
// resampled on the GPU into polar coordinates (angle along the columns, radius along the rows),
// where a ring is a line along a row; a radial median takes the small radial deviations (below
// "diffThreshold") as ring candidates, an angular mean with outlier rejection makes them a profile
// constant along each circle (or along "meanFilterSize" columns), and that ring image, resampled
// back, is subtracted from the slice.
//
// The two resamplings blur a ring that is a pixel or two wide over its neighbours, so that the
// subtraction leaves a ringing on its radius (of a one-voxel ring about 40 % on it and 20 % of the
// opposite sign beside it). With the whole-circle window (the default) a second step measures what
// remains on the slice's own pixels: each pixel's deviation from the median along its ray (the
// same radius and threshold as the polar pass), and per radius the median of those deviations over
// the pixels within a quarter of s of it; that residual is subtracted too. Being a median, it
// follows the pixels of a ring and stays 0 where a ring is absent, at the edges of round objects
// among them. With a shorter "meanFilterSize" (rings along arcs) the step is left out.
//
// Polar grid of the current image: R = half the slice diagonal (mm), s = the smaller of the x and
// y spacing, nr = R / s rows and na = pi R / s columns (rounded half away from zero); the
// constructor sets "meanFilterSize" to na (the whole circle).
//
// Refusals (status 1 and a log line, nothing changed): a set without images, an image of more
// than one channel, "medianFilterRadius" below 0 or not below nr, "meanFilterSize" below 1,
// "numIterations" below 1. When outlier rejection keeps no value of a window, the window's plain
// mean is used. The difference is stored saturated to the volume's element range (no wrap-around
// in integer volumes). In place (the default) the input set is corrected and nothing is handed
// over; otherwise takeOutput hands over a corrected copy. A cancelled run keeps status 1 and the
// slices corrected before the cancel; the later slices are as they were.
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/ImageDescriptor.h"

#include <memory>
#include <vector>

namespace Kestrion
{
	class MemImage;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class RingArtifactReduction : public Algorithm
	{
	public:
		explicit RingArtifactReduction(SharedImageSet& input);
		~RingArtifactReduction() override;

		/// One image set that holds at least one image.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void compute() override;
		OwningDataList takeOutput() override;

		const ImageDescriptor& polarDescriptor() const { return m_polar; }

		/// The radial median pass over polar images of w x h floats (row-major, rows are radii):
		/// U gets the median of the 2r + 1 rows about each pixel (rows below 0 continue on the ray
		/// half a turn away, rows beyond the last repeat it), X gains P - U where |P - U| < threshold
		/// (X is cleared first when `first`).
		static void filterRadial(const float* P, float* U, float* X, int w, int h, int r, double threshold, bool first);
		/// The angular mean pass: per row the mean of X over a window of L columns (wrapping; L >= w
		/// the whole row) after outlier rejection; P = U + X - mean, X = mean.
		static void filterAngular(float* P, const float* U, float* X, int w, int h, int L);

		/// The residual rings of a slice of w x h floats (row-major, pixel spacing sx, sy mm, rings
		/// about the slice centre) into `ring`: per pixel, D = value - the median of 2r + 1 samples
		/// along its ray, min(sx, sy) apart (bilinear, clamped at the border), counted where
		/// threshold > |D|; the ring value of a pixel is the median of the counted D of the pixels
		/// whose radius lies within min(sx, sy) / 4 of its own (0 when there is none).
		static void residualRings(const float* slice, float* ring, int w, int h, double sx, double sy, int r, double threshold);

		/// Seconds spent in each step by the last compute: polar conversions, radial pass, angular
		/// pass, the residual step, subtraction (for benchmarks).
		struct Timings
		{
			double toPolar = 0, radial = 0, angular = 0, toSlice = 0, residual = 0, subtract = 0;
		};
		const Timings& timings() const { return m_timings; }

		Parameter<bool> p_inPlace{"inPlace", true, this};
		Parameter<int> p_medianFilterRadius{"medianFilterRadius", 15, this};
		Parameter<int> p_meanFilterSize{"meanFilterSize", 5000, this};
		Parameter<int> p_numIterations{"numIterations", 1, this};
		Parameter<float> p_diffThreshold{"diffThreshold", 100.0f, this};

	private:
		SharedImageSet& m_input;
		ImageDescriptor m_polar;
		std::unique_ptr<SharedImageSet> m_output;
		Timings m_timings;
	};
}
