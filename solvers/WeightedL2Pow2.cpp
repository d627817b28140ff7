#include "solvers/WeightedL2Pow2.h"

#include "operators/OutputUpdate.h"

namespace Kestrion::CT
{
	template <class E>
	WeightedL2Pow2<E>::WeightedL2Pow2(std::unique_ptr<LinearOperator> a, const SharedImageSet* b, const E& weights)
		: Functional(std::move(a), b, false)
		, m_weights(weights)
	{
	}

	template <class E>
	WeightedL2Pow2<E>::~WeightedL2Pow2() = default;

	template <class E>
	float WeightedL2Pow2<E>::evalImpl(const SharedImageSet& r) const
	{
		if (r.empty())
			return 0.0f;
		// A fresh selection: frames outside r's selection still count.
		const Eigen::VectorXd sums = (m_weights * detail::readLeaf(r).pow2()).sum(Selection());
		return static_cast<float>(0.5 * sums.sum());
	}

	template <class E>
	Status WeightedL2Pow2<E>::gradientImpl(const SharedImageSet& r, SharedImageSet& out) const
	{
		ImageMath::SetLeaf target(out);
		return target.assign(m_weights * detail::readLeaf(r)) ? Status::Success : Status::Failed;
	}

	template <class E>
	std::unique_ptr<LinearOperator> WeightedL2Pow2<E>::hessianImpl(const SharedImageSet& s) const
	{
		const SharedImageSet* space = &s;
		if (const LinearResidual* res = residual())
		{
			if (res->b())
				space = res->b();
			else if (res->A() && res->A()->range())
				space = res->A()->range();
		}
		return std::make_unique<DiagonalOperatorTpl<E>>(m_weights, *space, space);
	}

	ExpMinusSetExpr expMinus(const SharedImageSet& b)
	{
		// The leaf only reads b; the expression type is shared with the diagonal operator's.
		return (-ImageMath::SetLeaf(const_cast<SharedImageSet&>(b))).exp();
	}

	template class WeightedL2Pow2<ExpMinusSetExpr>;
}
