/*
 * Turns ordinary C++ arithmetic on expressions into trees that are evaluated later. Operators,
 * free functions and most methods pass numbers through toExpr() and return a new node holding
 * copies of its operands; no pixel is read at that point. Work starts at two kinds of call: the
 * whole-image reductions max(), min(), sum() and squaredl2Norm(), which return their values at
 * once, and the assignments to an Array, which hand the tree to assignAny(). The ExprBaseTpl
 * methods are defined here rather than in their class because their bodies need the complete node
 * types.
 */
#pragma once
// The building vocabulary: free operators and functions that make nodes from expressions and
// numbers, the methods of ExprBaseTpl, and the assignment operators of image leaves. A number
// stays on its side: 2.0 * e and e * 2.0 are different trees.
#include "imagemath/Array.h"
#include "imagemath/Assignment.h"
#include "imagemath/ChannelReduction.h"
#include "imagemath/ChannelSwizzleView.h"
#include "imagemath/Coordinates.h"
#include "imagemath/CombineChannels.h"
#include "imagemath/Leaves.h"
#include "imagemath/Masks.h"
#include "imagemath/OperationNodes.h"
#include "imagemath/Reduction.h"
#include "imagemath/Resample.h"
#include "imagemath/Scalar.h"
#include "imagemath/Select.h"
#include "imagemath/Stash.h"

#include <numeric>
#include <stdexcept>

namespace Kestrion::ImageMath
{
	/// Any node or leaf.
	template <class T>
	concept Expr = std::is_base_of_v<ExprBaseTpl<T>, T>;

	namespace internal
	{
		// Tells toExpr() which arguments are per-channel constants; everything not matched by the
		// specialisation below is not.
		template <class A>
		struct IsFixedVector : std::false_type
		{
		};
		// Eigen marks a run-time size with a negative N, so N > 0 admits only column vectors whose
		// length is known at compile time.
		template <int N>
		struct IsFixedVector<Eigen::Matrix<double, N, 1>> : std::bool_constant<(N > 0)>
		{
		};

		/// Numbers become constants of their own type, fixed-size vectors of doubles per-channel constants.
		template <class A>
		auto toExpr(const A& a)
		{
			// An expression is returned as a copy of itself. A number keeps its type: 2 becomes
			// Scalar<int>, 2.0 becomes Scalar<double>.
			if constexpr (Expr<A>)
				return a;
			else if constexpr (IsFixedVector<A>::value)
				return ChannelWiseScalar<double, static_cast<int>(A::RowsAtCompileTime)>(a);
			else
				return Scalar<A>(a);
		}

		template <class Op, class A, class B>
		auto makeBinary(const A& a, const B& b, const Op& op = Op())
		{
			// Both sides are converted first because the node's type is made from the converted
			// types. For e * 2.0, r is a Scalar<double>.
			auto l = toExpr(a);
			auto r = toExpr(b);
			return BinaryOpTpl<Op, decltype(l), decltype(r)>(l, r, op);
		}

		template <class Op, class E>
		auto makeUnary(const E& e)
		{
			return UnaryOpTpl<Op, E>(e);
		}

		// Entry k of the index list names the operand channel that result channel k shows; entries
		// may repeat.
		template <class E>
		auto makeView(const E& e, std::vector<std::uint64_t> indices)
		{
			return ChannelSwizzleViewTpl<E>(std::move(indices), e);
		}
	}

	/// Operand pairs with at least one expression; the other may be a number.
	template <class A, class B>
	concept Operands = (Expr<A> && (Expr<B> || Number<B>)) || (Number<A> && Expr<B>);

// The constraint demands an expression on at least one side, so arithmetic between two plain
// numbers keeps its built-in meaning.
#define KESTRION_BINARY_OPERATOR(SYMBOL, OP)                     \
	template <class A, class B>                                    \
		requires Operands<A, B>                                    \
	auto operator SYMBOL(const A& a, const B& b)                   \
	{                                                              \
		return internal::makeBinary<ImgOps::OP>(a, b);             \
	}
	// The comparisons build nodes as well: a == b is a tree with one answer per value, not a bool
	// saying whether two trees are equal.
	KESTRION_BINARY_OPERATOR(+, add)
	KESTRION_BINARY_OPERATOR(-, minus)
	KESTRION_BINARY_OPERATOR(*, mult)
	KESTRION_BINARY_OPERATOR(/, divide)
	KESTRION_BINARY_OPERATOR(<, less)
	KESTRION_BINARY_OPERATOR(<=, lessEqual)
	KESTRION_BINARY_OPERATOR(>, greater)
	KESTRION_BINARY_OPERATOR(==, equal)
	KESTRION_BINARY_OPERATOR(!=, notEqual)
#undef KESTRION_BINARY_OPERATOR

	/// Channel k multiplied by component k of the vector.
	template <Expr E, int N>
	auto operator*(const E& e, const Eigen::Matrix<double, N, 1>& factors)
	{
		// The vector becomes a ChannelWiseScalar in toExpr(): a pixel (10, 20, 30) times (1, 2, 3)
		// gives (10, 40, 90).
		return internal::makeBinary<ImgOps::mult>(e, factors);
	}

	template <Expr E>
	auto operator-(const E& e)
	{
		return internal::makeUnary<ImgOps::unaryMinus>(e);
	}

#define KESTRION_BINARY_FUNCTION(NAME, OP)                       \
	template <class A, class B>                                    \
		requires Operands<A, B>                                    \
	auto NAME(const A& a, const B& b)                              \
	{                                                              \
		return internal::makeBinary<ImgOps::OP>(a, b);             \
	}
	// With two operands, min and max compare value by value and return a node; the methods of the
	// same names further down reduce a whole image at once.
	KESTRION_BINARY_FUNCTION(min, min)
	KESTRION_BINARY_FUNCTION(max, max)
	KESTRION_BINARY_FUNCTION(atan, atan)
	KESTRION_BINARY_FUNCTION(binaryAnd, binaryAnd)
#undef KESTRION_BINARY_FUNCTION

	/// Selection node: `lhs` where the condition holds, `rhs` elsewhere (numbers become constants).
	template <Expr Cond, class L, class R>
	auto select(const Cond& condition, const L& lhs, const R& rhs)
	{
		// Only the two branches may be numbers; the condition has to be an expression. In select(e
		// > 5, 1, e) the 1 becomes a Scalar<int> and e is copied.
		auto l = internal::toExpr(lhs);
		auto r = internal::toExpr(rhs);
		return internal::SelectTpl<Cond, decltype(l), decltype(r)>(condition, l, r);
	}

	/// The channels of the operands, stacked in order.
	template <Expr A, Expr B>
	auto combineChannels(const A& a, const B& b)
	{
		return internal::CombineChannelsTpl<A, B>(a, b);
	}
	template <Expr A, Expr B, Expr C>
	auto combineChannels(const A& a, const B& b, const C& c)
	{
		// One node with three operands, not a pair nested in a pair.
		return internal::CombineChannelsTpl<A, B, C>(a, b, c);
	}

	/// Caps the device strategy of a subtree (CpuOnly forces the CPU).
	template <Expr E>
	auto withDeviceStrategy(const E& e, DeviceStrategy forced)
	{
		// Wraps a copy: the cap applies to trees built from the returned node, while e itself
		// keeps its strategy.
		return internal::DeviceStrategyWrapperTpl<E>(e, forced);
	}

	/// Stash node: `expensive` once per pixel; `cheap` reads it through StashVariable<double> leaves.
	template <Expr Expensive, Expr Cheap>
	auto stash(const Expensive& expensive, const Cheap& cheap)
	{
		return internal::StashTpl<Expensive, Cheap>(expensive, cheap);
	}

	// ---- methods of ExprBaseTpl -------------------------------------------------------------------

	template <class D>
	auto ExprBaseTpl<D>::x() const
	{
		// A single index makes a one-channel view of channel 0.
		return internal::makeView(derived(), {0});
	}
	template <class D>
	auto ExprBaseTpl<D>::y() const
	{
		return internal::makeView(derived(), {1});
	}
	template <class D>
	template <int N>
	auto ExprBaseTpl<D>::head() const
	{
		// Parentheses matter: they create N entries, whereas braces would create one entry with
		// the value N.
		std::vector<std::uint64_t> indices(N);
		// head<3>() yields the indices 0, 1, 2.
		std::iota(indices.begin(), indices.end(), std::uint64_t{0});
		return internal::makeView(derived(), std::move(indices));
	}
	template <class D>
	auto ExprBaseTpl<D>::streamChannels(int n) const
	{
		// Must come before the cast to size_t below, which would turn -1 into a huge count. Zero
		// passes and gives an empty index list.
		if (n < 0)
			throw std::length_error("streamChannels: negative channel count");
		// Channel 0 is repeated n times: n = 3 gives the indices 0, 0, 0.
		return internal::makeView(derived(), std::vector<std::uint64_t>(static_cast<size_t>(n), 0));
	}
	template <class D>
	template <class R>
	auto ExprBaseTpl<D>::pow(const R& exponent) const
	{
		// This expression is the base; the exponent may be a number or another expression with its
		// own value per pixel.
		return internal::makeBinary<ImgOps::pow>(derived(), exponent);
	}
	template <class D>
	template <class R>
	auto ExprBaseTpl<D>::divideIfNotZero(const R& divisor) const
	{
		return internal::makeBinary<ImgOps::divideIfNotZero>(derived(), divisor);
	}
	template <class D>
	template <class Op, class R>
	auto ExprBaseTpl<D>::binaryOp(const R& value, const Op& op) const
	{
		// The caller's operation object is copied into the node, so parameters it carries take
		// part in the evaluation.
		return internal::makeBinary<Op>(derived(), value, op);
	}

// The method and the ImgOps operation share one name, so each name listed below must exist in both
// places.
#define KESTRION_UNARY_METHOD(NAME)                              \
	template <class D>                                             \
	auto ExprBaseTpl<D>::NAME() const                              \
	{                                                              \
		return internal::makeUnary<ImgOps::NAME>(derived());       \
	}
	KESTRION_UNARY_METHOD(pow2)
	KESTRION_UNARY_METHOD(abs)
	KESTRION_UNARY_METHOD(sqrt)
	KESTRION_UNARY_METHOD(log)
	KESTRION_UNARY_METHOD(exp)
	KESTRION_UNARY_METHOD(sin)
	KESTRION_UNARY_METHOD(sign)
#undef KESTRION_UNARY_METHOD

	template <class D>
	template <Number A, Number B>
	auto ExprBaseTpl<D>::select(A a, B b) const
	{
		// The qualification is needed: inside this method a plain select would find the member and
		// hide the free function.
		return ImageMath::select(derived(), a, b);
	}
	template <class D>
	template <class T>
	auto ExprBaseTpl<D>::cast() const
	{
		return internal::CastWrapperTpl<D, T>(derived());
	}
	template <class D>
	auto ExprBaseTpl<D>::channelSum() const
	{
		// Combines the channels within each pixel and stays a node, unlike sum(), which runs over
		// the image and returns numbers.
		return internal::ChannelReductionTpl<ImgOps::add, D>(derived());
	}
	template <class D>
	auto ExprBaseTpl<D>::channelMax() const
	{
		return internal::ChannelReductionTpl<ImgOps::max, D>(derived());
	}
	template <class D>
	auto ExprBaseTpl<D>::length() const
	{
		return internal::ChannelReductionTpl<ImgOps::length, D>(derived());
	}

	template <class D>
	Eigen::VectorXd ExprBaseTpl<D>::max(std::vector<Eigen::Vector4i>* positions, const Selection& selection) const
	{
		// The reduction node is a temporary that lives until eval() has returned. The positions
		// pointer is handed on to eval().
		return internal::ReductionWrapperTpl<ImgOps::max, D>(derived(), ImgOps::max(), selection).eval(positions);
	}
	template <class D>
	Eigen::VectorXd ExprBaseTpl<D>::min(std::vector<Eigen::Vector4i>* positions, const Selection& selection) const
	{
		return internal::ReductionWrapperTpl<ImgOps::min, D>(derived(), ImgOps::min(), selection).eval(positions);
	}
	template <class D>
	Eigen::VectorXd ExprBaseTpl<D>::sum(const Selection& selection) const
	{
		// A sum has no single place it comes from, so no positions are requested.
		return internal::ReductionWrapperTpl<ImgOps::add, D>(derived(), ImgOps::add(), selection).eval(nullptr);
	}
	template <class D>
	Eigen::VectorXd ExprBaseTpl<D>::squaredl2Norm(const Selection& selection) const
	{
		// The squaring node is built first and then summed like any other expression. No root is
		// taken: one channel with the pixels 3 and 4 gives 25.
		auto squares = pow2();
		return internal::ReductionWrapperTpl<ImgOps::add, decltype(squares)>(squares, ImgOps::add(), selection).eval(nullptr);
	}

	// ---- assignment of image leaves -------------------------------------------------------------

	template <class Img, class T, bool Block>
	template <class E>
	bool Array<Img, T, Block>::assign(const E& expression)
		requires kAssignable
	{
		// toExpr() lets a plain number be assigned like an expression. The result of assignAny()
		// is passed back to the caller.
		return internal::assignAny(*this, internal::toExpr(expression));
	}
	template <class Img, class T, bool Block>
	template <class E>
	Array<Img, T, Block>& Array<Img, T, Block>::operator=(const E& expression)
		requires kAssignable
	{
		// The bool is dropped so that the operator can return the array; callers who need it use
		// assign() directly.
		assign(expression);
		return *this;
	}
	template <class Img, class T, bool Block>
	void Array<Img, T, Block>::assignScalar(double value)
	{
		// Wraps the value explicitly, so the constant is a double whatever the array's element
		// type T is.
		assign(Scalar<double>(value));
	}
	template <class Img, class T, bool Block>
	template <class E>
	Array<Img, T, Block>& Array<Img, T, Block>::operator*=(const E& expression)
		requires kAssignable
	{
		// Evaluated as a = a * b with the array itself as the left operand, so the tree reads the
		// same image it is assigned to.
		assign(internal::makeBinary<ImgOps::mult>(*this, expression));
		return *this;
	}
}

#include "imagemath/ChannelAssignment.h"
