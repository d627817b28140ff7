#pragma once
// Whether two transformation setups move a record alike: the same reference, the same source rule
// and matrices equal to a relative 1e-8 (squared difference at most 1e-16 times the smaller
// squared norm). The iso-centre parameters only describe the matrix and are not compared.
#include "geometry/RelativeTransformationSetupWrapper.h"

namespace Kestrion::CT::detail
{
	inline bool setupsMoveAlike(const RelativeTransformationSetupWrapper& a, const RelativeTransformationSetupWrapper& b)
	{
		return a.p_reference.value() == b.p_reference.value() && a.p_keepSourceFixedRelativeToDetector.value() == b.p_keepSourceFixedRelativeToDetector.value() &&
			a.p_transformation.value().isApprox(b.p_transformation.value(), 1e-8);
	}
}
