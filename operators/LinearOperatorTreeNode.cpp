/*
 * Composes two operators into one that is itself an operator, as a product or a sum, so larger
 * expressions become trees of nodes. A product runs one operand into an intermediate set, or
 * straight into the output, and feeds that to the other; a sum runs both on the same input and
 * combines them in one target. The adjoint reverses the order of the operands and uses the adjoint
 * of each. The free operators below build the nodes and treat a missing operand as the identity
 * where two operators are combined.
 */
#include "operators/LinearOperatorTreeNode.h"

#include "operators/DiagonalOperator.h"
#include "operators/OutputUpdate.h"

#include <stdexcept>

namespace Kestrion::CT
{
	// Neither operand may be null. The base reads their domain and range before the members take
	// the pointers over, which the language's initialisation order guarantees.
	LinearOperatorTreeNode::LinearOperatorTreeNode(std::unique_ptr<LinearOperator> left, std::unique_ptr<LinearOperator> right, CompositionMode mode)
		: LinearOperatorEvalInputExpr<false>(right->domain(), left->range())
		, m_left(std::move(left))
		, m_right(std::move(right))
		, m_mode(mode)
	{
	}

	LinearOperatorTreeNode::~LinearOperatorTreeNode()
	{
		m_intermediate.reset();
		m_right.reset();
		m_left.reset();
	}

	// Made on first use and then kept, so later products overwrite the same images. Its shape, the
	// right operand's range, also fits the adjoint direction, where the left operand's adjoint
	// writes into the space between the two.
	SharedImageSet& LinearOperatorTreeNode::intermediateSet() const
	{
		if (!m_intermediate)
			m_intermediate = m_right->createRangeSis();
		return *m_intermediate;
	}

	namespace
	{
		Status applyIn(const LinearOperator& op, bool adjointDirection, const ImageMath::ExprBase& input, const SharedImageSet& inputSet,
		               SharedImageSet& output, const ImageMath::ExprBase* update)
		{
			return adjointDirection ? op.applyAdjoint(input, inputSet, output, update) : op.apply(input, inputSet, output, update);
		}
	}

	// Runs first, then second on its result; the caller picks the order. Only the second step gets
	// the update, since the first yields an intermediate value rather than the node's result.
	Status LinearOperatorTreeNode::applyProduct(const LinearOperator& first, const LinearOperator& second, bool adjointDirection,
	                                            const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                            const ImageMath::ExprBase* update) const
	{
		// A diagonal outer step without update scales the inner result where it lies.
		const bool inPlace = !update && dynamic_cast<const DiagonalOperator*>(&second);
		// In place, the first step already overwrites the output, so a failure in the second can
		// leave the unscaled result there.
		SharedImageSet& target = inPlace ? output : intermediateSet();
		const Status status = applyIn(first, adjointDirection, input, inputSet, target, nullptr);
		if (status != Status::Success)
			return status;
		const ImageMath::internal::PolyWrapper<ImageMath::ConstSetLeaf> wrapped(detail::readLeaf(target));
		return applyIn(second, adjointDirection, wrapped, target, output, update);
	}

	Status LinearOperatorTreeNode::applySum(const LinearOperator& first, const LinearOperator& second, bool adjointDirection,
	                                        const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                        const ImageMath::ExprBase* update) const
	{
		// The placeholder stands for the node's result, which has the output's channels; the
		// input's count differs for operators between spaces of different channel counts.
		const int channels = output.empty() ? input.imgDesc().channels : detail::channelCount(output);
		auto [accumulation, temporary] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, output, channels, false);
		SharedImageSet& target = temporary ? *temporary : output;
		// With an accumulation expression, the first operand overwrites the target, the second
		// enters through that expression, and the caller's update follows on the finished sum.
		// Without one, both steps take the update itself. That suits out + Variable: from an old
		// value 10, results 2 and 3 give 12 and then 15, the same as 10 + (2 + 3).
		const Status status = applyIn(first, adjointDirection, input, inputSet, target, accumulation ? nullptr : update);
		if (status != Status::Success)
			return status;
		const Status last = applyIn(second, adjointDirection, input, inputSet, target, accumulation ? accumulation.get() : update);
		if (accumulation && update && !detail::evalUpdate(*update, output, target))
			return Status::Failed;
		return last;
	}

	// For a product A B the right operand acts on the input first, then the left.
	Status LinearOperatorTreeNode::apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                     const ImageMath::ExprBase* update) const
	{
		switch (m_mode)
		{
			case Product: return applyProduct(*m_right, *m_left, false, input, inputSet, output, update);
			case Sum: return applySum(*m_right, *m_left, false, input, inputSet, output, update);
		}
		return Status::Invalid;
	}

	// The adjoint of A B is B^T A^T, so the left operand's adjoint runs first. For a sum the order
	// does not change the mathematical result.
	Status LinearOperatorTreeNode::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                            const ImageMath::ExprBase* update) const
	{
		switch (m_mode)
		{
			case Product: return applyProduct(*m_left, *m_right, true, input, inputSet, output, update);
			case Sum: return applySum(*m_left, *m_right, true, input, inputSet, output, update);
		}
		return Status::Invalid;
	}

	// The intermediate set is not copied; the clone makes its own when it first needs one, so the
	// two nodes never share work images.
	std::unique_ptr<LinearOperator> LinearOperatorTreeNode::clone() const
	{
		auto right = m_right->clone();
		auto left = m_left->clone();
		return std::make_unique<LinearOperatorTreeNode>(std::move(left), std::move(right), m_mode);
	}

	// A null factor counts as the identity and the other is returned without a node. Two null
	// factors give null.
	std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> left, std::unique_ptr<LinearOperator> right)
	{
		if (!left)
			return right;
		if (!right)
			return left;
		return std::make_unique<LinearOperatorTreeNode>(std::move(left), std::move(right), LinearOperatorTreeNode::Product);
	}

	namespace
	{
		// Needs both sets of the operator and throws std::logic_error through the reference forms
		// when one is absent.
		std::unique_ptr<LinearOperator> identityLike(const LinearOperator& op)
		{
			return std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<double>>>(ImageMath::Scalar<double>(1.0), op.domainRef(), &op.rangeRef());
		}

		std::unique_ptr<LinearOperator> scaling(float s, const SharedImageSet& set)
		{
			return std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(s), set);
		}
	}

	// Unlike in a product, a null operand cannot just be dropped: null + A means the identity plus
	// A, so a unit diagonal with A's domain and range takes its place.
	std::unique_ptr<LinearOperator> operator+(std::unique_ptr<LinearOperator> left, std::unique_ptr<LinearOperator> right)
	{
		if (!left && !right)
			throw std::invalid_argument("A sum of operators needs at least one operand");
		if (!left)
			left = identityLike(*right);
		if (!right)
			right = identityLike(*left);
		return std::make_unique<LinearOperatorTreeNode>(std::move(left), std::move(right), LinearOperatorTreeNode::Sum);
	}

	// The factor is applied to the input, hence a diagonal on the domain. It is built in its own
	// statement because op is moved from in the next.
	std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> op, float s)
	{
		if (!op)
			throw std::invalid_argument("A scaled operator needs an operator");
		auto d = scaling(s, op->domainRef());
		return std::move(op) * std::move(d);
	}

	// Here the factor scales the result, so the diagonal lies on the range and becomes the outer
	// step of the forward product.
	std::unique_ptr<LinearOperator> operator*(float s, std::unique_ptr<LinearOperator> op)
	{
		if (!op)
			throw std::invalid_argument("A scaled operator needs an operator");
		auto d = scaling(s, op->rangeRef());
		return std::move(d) * std::move(op);
	}
}
