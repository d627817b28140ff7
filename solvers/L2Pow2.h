#pragma once
// The least-squares term f(r) = 1/2 |r|^2: gradient r (no factor 2), Hessian the identity, so
// with respect to x the value 1/2 |A x - b|^2, gradient A^T (A x - b) and Hessian A^T A.
#include "solvers/Functional.h"

namespace Kestrion::CT
{
	class L2Pow2 : public Functional
	{
	public:
		explicit L2Pow2(std::unique_ptr<LinearResidual> residual);
		L2Pow2(std::unique_ptr<LinearOperator> a, const SharedImageSet* b);
		~L2Pow2() override;

	protected:
		/// Every frame and channel counts, whatever r's selection.
		float evalImpl(const SharedImageSet& r) const override;
		Status gradientImpl(const SharedImageSet& r, SharedImageSet& out) const override;
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& s) const override;
	};
}
