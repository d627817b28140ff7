#pragma once
// Expresses a CT volume relative to air and fades it to zero towards the border: every voxel v
// becomes (v - "airValue") times a weight that is 1 inside and falls linearly to 0 over the outer
// 5 % of each axis (in texture coordinates, by the Chebyshev distance from the centre).
#include "host/ml/Operation.h"
#include "ml/AdvancedParameter.h"

namespace Kestrion::CT
{
	class SmoothCTEdgesOperation : public ML::Operation
	{
	public:
		SmoothCTEdgesOperation();
		~SmoothCTEdgesOperation() override;

		std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) const override;

		ML::AdvancedParameter<int> p_airValue{"airValue", -1024, this, ML::Optional};
	};
}
