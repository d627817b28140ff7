#pragma once
// Joins several projection sets into one: the selected frames of each input in input order, each
// with explicit per-frame matrices of the legacy geometry, so every frame keeps the projection it
// had in its own set. Global settings come from the first input.
//
// The combined set holds its own copies of the frames: an in-place correction of it must not
// reach back into the inputs.
#include "host/lib/Algorithm.h"
#include "host/lib/SharedImageSet.h"

#include <memory>
#include <vector>

namespace Kestrion::CT
{
	class CombineConeBeamData : public Algorithm
	{
	public:
		explicit CombineConeBeamData(std::vector<SharedImageSet*> inputs);
		~CombineConeBeamData() override;

		/// More than one item, every item a projection set.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		/// Status 0 with the combined set; status 2 and no output when an input is not a projection
		/// set or describes its geometry per frame (its legacy matrices would be stale).
		void compute() override;
		OwningDataList takeOutput() override;

	private:
		std::vector<SharedImageSet*> m_inputs;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
