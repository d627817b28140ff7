#pragma once
// Input adapters: an operator implements one form of each direction and gets the other here.
//   LinearOperatorEvalInputExpr<false>: the set forms wrap the input set as an expression (nearest
//     texels, clamped to the edge) and call the expression forms. For GPU operators and operators
//     that combine expressions.
//   LinearOperatorEvalInputExpr<true>: the expression forms evaluate the input into a float set
//     shaped like the input set and call the set forms. For CPU operators that walk pixel arrays.
//     With splitInputChannels, an input expression with k times the input set's channels is
//     applied as k channel blocks; block i reads input channels [c i, c i + c) and writes output
//     channels [d i, d i + d), d being the channel count of the direction's output space (range
//     forwards, domain for the adjoint).
#include "operators/LinearOperator.h"

namespace Kestrion::CT
{
	template <bool EvaluateInput>
	class LinearOperatorEvalInputExpr;

	template <>
	class LinearOperatorEvalInputExpr<false> : public LinearOperator
	{
	public:
		using LinearOperator::LinearOperator;
		using LinearOperator::apply;
		using LinearOperator::applyAdjoint;

		Status apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override;
	};

	template <>
	class LinearOperatorEvalInputExpr<true> : public LinearOperator
	{
	public:
		LinearOperatorEvalInputExpr(const SharedImageSet* domain, const SharedImageSet* range, bool splitInputChannels = false);

		using LinearOperator::apply;
		using LinearOperator::applyAdjoint;

		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		             const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		                    const ImageMath::ExprBase* update = nullptr) const override;

		bool splitInputChannels() const { return m_splitInputChannels; }

	protected:
		bool m_splitInputChannels = false;

	private:
		Status applyEvaluated(bool adjointDirection, const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		                      const ImageMath::ExprBase* update) const;
		Status applyChannelBlocks(bool adjointDirection, const SharedImageSet& evaluated, const SharedImageSet& inputSet, SharedImageSet& output,
		                          const ImageMath::ExprBase* update) const;
	};
}
