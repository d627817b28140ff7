#pragma once
// Joins the channels of several image sets into one set: frame i of the result holds, pixel by
// pixel, the channels of frame i of every input in input order. The inputs must agree in frame
// count and in the sizes of each frame; the result takes the pixel type, spacing and placement of
// the first input (values of other types are converted with the plain conversion of
// MemImage::setValueAt). Inputs that do not agree, or no inputs at all, fail the computation with
// status Unusable and no output.
#include "host/lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;

	class MergeChannelsAlgorithm : public Algorithm
	{
	public:
		explicit MergeChannelsAlgorithm(std::vector<const SharedImageSet*> inputs);
		explicit MergeChannelsAlgorithm(const DataList& inputs);
		~MergeChannelsAlgorithm() override;

		void compute() override;
		OwningDataList takeOutput() override;

	private:
		std::vector<const SharedImageSet*> m_inputs;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
