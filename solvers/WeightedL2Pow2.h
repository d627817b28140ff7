#pragma once
// The weighted least-squares term f(r) = 1/2 sum w r^2 with a per-pixel weight expression w:
// gradient w r (no factor 2), Hessian diag(w), so with respect to x the value
// 1/2 sum w (A x - b)^2, gradient A^T (w (A x - b)) and Hessian A^T diag(w) A. The weights are
// never stored: every evaluation recomputes them inside the same pass. Frame i of r pairs with
// frame i of the weights' set; a single-frame weights set serves every frame.
#include "operators/DiagonalOperator.h"
#include "solvers/Functional.h"

namespace Kestrion::CT
{
	template <class E>
	class WeightedL2Pow2 : public Functional
	{
	public:
		/// The weights refer to their sets without owning them; those sets must outlive this term
		/// and any Hessian made from it.
		WeightedL2Pow2(std::unique_ptr<LinearOperator> a, const SharedImageSet* b, const E& weights);
		~WeightedL2Pow2() override;

		const E& weights() const { return m_weights; }

	protected:
		/// Every frame and channel counts, whatever r's selection.
		float evalImpl(const SharedImageSet& r) const override;
		Status gradientImpl(const SharedImageSet& r, SharedImageSet& out) const override;
		/// diag(w) on b's space (else A's range set, else s).
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& s) const override;

	private:
		E m_weights;
	};

	/// The statistical weights exp(-b): the transmitted fraction of each ray when b holds line
	/// integrals, so rays through dense material count less.
	ExpMinusSetExpr expMinus(const SharedImageSet& b);

	extern template class WeightedL2Pow2<ExpMinusSetExpr>;
}
