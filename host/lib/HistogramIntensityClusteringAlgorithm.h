#pragma once
// Two-class intensity clustering of a volume (the current image of a set): the intensities are
// split at the threshold that best separates their histogram (256 bins between the smallest and
// the largest value, the largest between-class variance), and every voxel is labelled 1 (at or
// below the threshold) or 2 (above). NaN voxels get label 0.
//
// Output (takeOutput): one set holding the 8-bit label image, with the volume's spacing and
// placement. labels() lists the labels that occur, in increasing order. A volume without spread
// (all values equal) gives a single label.
#include "host/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;

	class HistogramIntensityClusteringAlgorithm : public Algorithm
	{
	public:
		explicit HistogramIntensityClusteringAlgorithm(SharedImageSet& volume);
		~HistogramIntensityClusteringAlgorithm() override;

		void compute() override;
		OwningDataList takeOutput() override;

		const std::vector<int>& labels() const { return m_labels; }
		/// The threshold of the last run.
		double threshold() const { return m_threshold; }

	private:
		SharedImageSet& m_volume;
		std::vector<int> m_labels;
		double m_threshold = 0.0;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
