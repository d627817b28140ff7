#pragma once
// Pointwise operators: frame i of the output is frame i of the input times the factor of frame i.
// Self-adjoint. The composition of operator trees recognises them by their base class and applies
// them in place on its output. Three factors are used: a float constant (scaling), the double
// constant 1 (the identity of a sum with a missing side) and exp(-b) over a weights set b (the
// statistical weights of weighted least squares), b holding one image for every frame or one per
// output frame.
#include "imagemath/ImageMath.h"
#include "operators/LinearOperatorEvalInputExpr.h"

namespace Kestrion::CT
{
	class DiagonalOperator : public LinearOperatorEvalInputExpr<false>
	{
	public:
		using LinearOperatorEvalInputExpr<false>::LinearOperatorEvalInputExpr;

		/// A new type-erased copy of the factor expression (a weights set is referenced).
		virtual std::shared_ptr<ImageMath::ExprBase> expr() const = 0;
	};

	/// exp(-b) over a weights set b.
	using ExpMinusSetExpr = decltype((-std::declval<ImageMath::SetLeaf>()).exp());

	template <class E>
	class DiagonalOperatorTpl : public DiagonalOperator
	{
	public:
		/// Without a range the range is the domain.
		DiagonalOperatorTpl(const E& factor, const SharedImageSet& domain, const SharedImageSet* range = nullptr);
		~DiagonalOperatorTpl() override;

		using DiagonalOperator::apply;
		using DiagonalOperator::applyAdjoint;
		/// Always Success, apart from an engine that refuses an evaluation (Failed) and weights whose
		/// image count is neither 1 nor at least the frames computed (Failed, nothing written).
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		             const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		                    const ImageMath::ExprBase* update = nullptr) const override;
		/// Domain and range of the clone are both this operator's domain.
		std::unique_ptr<LinearOperator> clone() const override;
		std::shared_ptr<ImageMath::ExprBase> expr() const override;

		const E& factor() const { return m_factor; }

	private:
		/// Whether the factor can serve n frames.
		bool factorCovers(int n) const;

		E m_factor;
	};

	extern template class DiagonalOperatorTpl<ImageMath::Scalar<float>>;
	extern template class DiagonalOperatorTpl<ImageMath::Scalar<double>>;
	extern template class DiagonalOperatorTpl<ExpMinusSetExpr>;
}
