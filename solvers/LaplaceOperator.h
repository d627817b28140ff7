#pragma once
// The discrete Laplacian with edge-repeating (Neumann) boundaries on one-channel images: per axis
// v(p + e) - 2 v(p) + v(p - e), spacing ignored. Symmetric, so the adjoint is the operator itself,
// and the result of every frame sums to 0. Frames the input does not select are left untouched.
#include "operators/LinearOperatorEvalInputExpr.h"

namespace Kestrion::CT
{
	class LaplaceOperator : public LinearOperatorEvalInputExpr<true>
	{
	public:
		explicit LaplaceOperator(const SharedImageSet& domain);
		~LaplaceOperator() override;

		using LinearOperatorEvalInputExpr<true>::apply;
		using LinearOperatorEvalInputExpr<true>::applyAdjoint;
		/// Failed on different image counts (nothing written).
		Status apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override;
		std::unique_ptr<LinearOperator> clone() const override;
	};
}
