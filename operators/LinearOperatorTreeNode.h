#pragma once
// Sums and compositions of operators, and scalings, as operators of their own:
//   A + B           a Sum node;
//   A * B           a Product node: B applied first, then A;
//   A * s, s * A    a Product with a float diagonal: s * A scales A's result in place, A * s
//                   scales the input first.
// An empty operand of a product stands for the identity and the other operand is returned as it
// is; an empty side of a sum becomes an explicit identity (the double diagonal 1). A sum of two
// empty operands and a scaling of an empty operator have no shape to be built on and throw
// std::invalid_argument.
//
// A composition keeps one intermediate set (made on first need by the inner operand's
// createRangeSis) for every later call in both directions, so a node must not be applied by two
// threads at once.
#include "operators/LinearOperatorEvalInputExpr.h"

namespace Kestrion::CT
{
	class LinearOperatorTreeNode : public LinearOperatorEvalInputExpr<false>
	{
	public:
		enum CompositionMode : std::int32_t
		{
			Sum = 0,
			Product = 1
		};

		LinearOperatorTreeNode(std::unique_ptr<LinearOperator> left, std::unique_ptr<LinearOperator> right, CompositionMode mode);
		~LinearOperatorTreeNode() override;

		using LinearOperatorEvalInputExpr<false>::apply;
		using LinearOperatorEvalInputExpr<false>::applyAdjoint;
		/// Invalid for a mode other than Sum or Product; otherwise the Status of the operand that
		/// failed first, or of the last one applied.
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		             const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		                    const ImageMath::ExprBase* update = nullptr) const override;
		/// Clones of both operands, without the intermediate.
		std::unique_ptr<LinearOperator> clone() const override;
		std::unique_ptr<SharedImageSet> createDomainSis() const override { return m_right->createDomainSis(); }
		std::unique_ptr<SharedImageSet> createRangeSis() const override { return m_left->createRangeSis(); }

		const LinearOperator& left() const { return *m_left; }
		const LinearOperator& right() const { return *m_right; }
		CompositionMode mode() const { return m_mode; }
		/// The composition's intermediate set; null until a composition needed it.
		const SharedImageSet* intermediate() const { return m_intermediate.get(); }

	private:
		/// `first` then `second`; `inPlace` when `second` may run in place on the output.
		Status applyProduct(const LinearOperator& first, const LinearOperator& second, bool adjointDirection, const ImageMath::ExprBase& input,
		                    const SharedImageSet& inputSet, SharedImageSet& output, const ImageMath::ExprBase* update) const;
		Status applySum(const LinearOperator& first, const LinearOperator& second, bool adjointDirection, const ImageMath::ExprBase& input,
		                const SharedImageSet& inputSet, SharedImageSet& output, const ImageMath::ExprBase* update) const;
		SharedImageSet& intermediateSet() const;

		std::unique_ptr<LinearOperator> m_left;
		std::unique_ptr<LinearOperator> m_right;
		CompositionMode m_mode;
		mutable std::unique_ptr<SharedImageSet> m_intermediate;
	};

	std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> left, std::unique_ptr<LinearOperator> right);
	std::unique_ptr<LinearOperator> operator+(std::unique_ptr<LinearOperator> left, std::unique_ptr<LinearOperator> right);
	std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> op, float s);
	std::unique_ptr<LinearOperator> operator*(float s, std::unique_ptr<LinearOperator> op);
}
