#pragma once
// A cone-beam projector: a linear operator from a volume set (domain) to a cone-beam projection
// set (range), implemented on image expressions. The FDK solver asks a data term's operator for
// this type. The four switches say whether the masks of the input and output sets take part in
// each direction.
#include "frame/sdk/Parameter.h"
#include "operators/LinearOperatorEvalInputExpr.h"

namespace Kestrion::CT
{
	class CBCTProjector : public LinearOperatorEvalInputExpr<false>
	{
	public:
		CBCTProjector(const SharedImageSet* volumes, const SharedImageSet* projections)
			: LinearOperatorEvalInputExpr<false>(volumes, projections)
		{
		}
		~CBCTProjector() override = default;

		Parameter<bool> p_useMaskInputApply{"useMaskInputApply", true, this};
		Parameter<bool> p_useMaskOutputApply{"useMaskOutputApply", true, this};
		Parameter<bool> p_useMaskInputApplyAdjoint{"useMaskInputApplyAdjoint", true, this};
		Parameter<bool> p_useMaskOutputApplyAdjoint{"useMaskOutputApplyAdjoint", true, this};
	};
}
