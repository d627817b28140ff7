#pragma once
// The common base of cone-beam projectors: forward projection (apply) maps a volume set to a set
// of projections, backprojection (applyAdjoint) the reverse. Projectors consume their input as an
// expression, which they compile into their own passes; the set forms wrap the input set.
#include "operators/LinearOperatorEvalInputExpr.h"

namespace Kestrion::CT
{
	class CBCTProjector : public LinearOperatorEvalInputExpr<false>
	{
	public:
		using LinearOperatorEvalInputExpr<false>::LinearOperatorEvalInputExpr;
	};
}
