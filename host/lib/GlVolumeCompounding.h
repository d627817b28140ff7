#pragma once
// One volume from the several volumes of an image set: every image is resampled (trilinearly) onto
// a grid aligned with the world axes that covers the union of the images' boxes, at the finest
// spacing among them; where images overlap their values are averaged, where none reaches the
// value is 0. The result is a new float set of one image, of the input's modality.
#include "host/lib/Algorithm.h"

namespace Kestrion
{
	class SharedImageSet;

	class GlVolumeCompounding : public Algorithm
	{
	public:
		/// `volumes` is not owned.
		explicit GlVolumeCompounding(const SharedImageSet& volumes);
		~GlVolumeCompounding() override;

		/// Exactly one image set whose images all have contents.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		/// Status Unusable for images without contents or a grid above maxVoxels.
		void compute() override;
		OwningDataList takeOutput() override;

		static constexpr long long maxVoxels = 1LL << 27;

	private:
		const SharedImageSet& m_volumes;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
