#pragma once
// Gives a target projection set the geometry of a source set with the same frame count, in place.
// Both sets must describe their geometry the same way: the legacy geometry is copied whole; the
// per-frame one as the metadata, every frame's source and detector components and the set's
// detector properties (frames and sets without them on the source side keep the target's own).
#include "host/lib/Algorithm.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	class CopyConeBeamGeometryAlgorithm : public Algorithm
	{
	public:
		CopyConeBeamGeometryAlgorithm(SharedImageSet& source, SharedImageSet& target);
		~CopyConeBeamGeometryAlgorithm() override;

		/// Exactly two projection sets of equal frame count: the first is the source.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		/// Status 0 after copying; status 2 with a warning, and the target untouched, when the
		/// representations or the frame counts differ.
		void compute() override;
		OwningDataList takeOutput() override;

	private:
		SharedImageSet& m_source;
		SharedImageSet& m_target;
	};
}
