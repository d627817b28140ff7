#pragma once
// Data-less base of every expression node and leaf: the building methods. Each returns a new node
// that holds copies of the operands; nothing is evaluated while a tree is built. The methods are
// defined in imagemath/Operations.h, after every node type (include imagemath/ImageMath.h).
#include "host/lib/ImageMathExprInterface.h"
#include "host/lib/Selection.h"

#include <Eigen/Core>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace Kestrion::ImageMath
{
	/// Evaluation element type of the CPU trees of the rarer pixel types: untyped leaves read their
	/// frame's own pixel type at run time instead of a tree being compiled for each element type.
	/// The values are the same (every element is read as a double either way); it keeps the
	/// compiled code of every expression to the few types evaluated often.
	struct AnyElement
	{
	};

	namespace internal
	{
		/// Integer position of an element: pixel (x, y, z) and channel c.
		struct Position
		{
			int x = 0;
			int y = 0;
			int z = 0;
			int c = 0;
		};

	/// The node rebuilt with every leaf replaced by f(leaf); leaves are nodes without transformLeaves.
	template <class Node, class F>
	auto mapLeaves(const Node& node, const F& f)
	{
		if constexpr (requires { node.transformLeaves(f); })
			return node.transformLeaves(f);
		else
			return f(node);
	}

	/// The form of a node that the assignment loops evaluate for element type U: a plain struct
	/// with only eval (no GL side, no virtual functions) where the node offers one (cpuKernel),
	/// else the node's CPU tree (convertToMemImgExpr). A kernel may point into the tree it was made
	/// from, which must outlive it. Every tree shape is compiled for three element types, and its
	/// CPU trees carried a full node (vtables, copies, GL text) each time for a loop that calls
	/// eval alone.
	template <class U, class Node>
	auto cpuKernelOf(const Node& node)
	{
		if constexpr (requires { node.template cpuKernel<U>(); })
			return node.template cpuKernel<U>();
		else
			return node.template convertToMemImgExpr<U>();
	}
	}

	template <class A>
	concept Number = std::is_arithmetic_v<A>;

	template <class Derived>
	class ExprBaseTpl
	{
	public:
		const Derived& derived() const { return static_cast<const Derived&>(*this); }

		// Channel views.
		auto x() const;
		auto y() const;
		template <int N>
		auto head() const;
		/// Channel 0 repeated n times; a negative n throws std::length_error.
		auto streamChannels(int n) const;

		// Operations with a number or an expression on the right.
		template <class R>
		auto pow(const R& exponent) const;
		template <class R>
		auto divideIfNotZero(const R& divisor) const;
		template <class Op, class R>
		auto binaryOp(const R& value, const Op& op) const;

		// One-operand operations.
		auto pow2() const;
		auto abs() const;
		auto sqrt() const;
		auto log() const;
		auto exp() const;
		auto sin() const;
		auto sign() const;

		/// Per-pixel choice between two numbers by this condition.
		template <Number A, Number B>
		auto select(A a, B b) const;

		/// Casts (float, int or bool element values).
		template <class T>
		auto cast() const;

		// Channel reductions.
		auto channelSum() const;
		auto channelMax() const;
		auto length() const;

		// Reductions over all pixels (and frames), evaluated at once; one value per channel.
		Eigen::VectorXd max(std::vector<Eigen::Vector4i>* positions = nullptr, const Selection& selection = {}) const;
		Eigen::VectorXd min(std::vector<Eigen::Vector4i>* positions = nullptr, const Selection& selection = {}) const;
		Eigen::VectorXd sum(const Selection& selection = {}) const;
		Eigen::VectorXd squaredl2Norm(const Selection& selection = {}) const;
	};
}
