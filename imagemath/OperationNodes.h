/*
 * Computes pixel values by recursion from the leaves to the root of an expression tree. On the CPU
 * a node's eval() asks its operands for their values at the same index and position and combines
 * them; cpuKernel() yields a plain struct that does the same arithmetic without the node's base
 * classes. The kernels of operations point at the operation stored in the node, so the node must
 * outlive them. The two image conversions and transformLeaves() leave the node as it is and
 * rebuild the same kind of node around converted operands, whose C++ types may differ. Casts and
 * device caps follow the same pattern with one operand and no operation.
 */
#pragma once
// Inner nodes that apply an operation of ImgOps: one operand (UnaryOpTpl) or two (BinaryOpTpl).
// Operands are held by value; the CPU value is the operation's inline value function, the GL text
// the operation's text around the operands' texts.
#include "host/lib/ImageMathNodes.h"
#include "imagemath/ExprBaseTpl.h"
#include "imagemath/ImgOps.h"

namespace Kestrion::ImageMath::internal
{
	/// Value pixel type an operation declares (0: open, decided by the operands).
	template <class Op>
	constexpr int opValueType()
	{
		// An operation may leave kValueType out altogether; the requires test turns that into the
		// open type instead of a compile error.
		if constexpr (requires { Op::kValueType; })
			return Op::kValueType;
		else
			return ImgOps::kOpenValueType;
	}

	/// Result pixel type of a node: the operation's own type when it fixes one; double when every
	/// operand's element type is fixed when the tree is built; else the left operand's pixel type.
	template <class Op, class L, class... Rest>
	PixelType computeResultPixelType(const L& left)
	{
		// The order of the branches is the priority: a type fixed by the operation wins over
		// whatever the operands are. One run-time typed operand is enough to reach the last
		// branch, and even if that is the right one, the left operand is asked. For a unary node
		// Rest is empty, the fold yields true, and L alone decides.
		if constexpr (opValueType<Op>() != ImgOps::kOpenValueType)
			return static_cast<PixelType>(opValueType<Op>());
		else if constexpr (!L::kRunTimeTyped && (!Rest::kRunTimeTyped && ...))
			return PixelType::Double;
		else
			return resultPixelTypeOf(left);
	}

	/// Assignment-loop kernels of the operation nodes (see cpuKernelOf); the operation is the
	/// source node's.
	template <class Op, class E>
	struct UnaryKernel
	{
		// The operand's kernel is held by value, so nested kernels form one object.
		E operand;
		// Borrowed from the source node, not owned: the kernel is valid only while that node lives
		// and stays where it is.
		const Op* op;
		double eval(std::int64_t index, const Position& p) const { return op->value(operand.eval(index, p)); }
	};
	// Same borrowing rule as UnaryKernel: the operand kernels are copies, the operation is a
	// pointer into the node.
	template <class Op, class L, class R>
	struct BinaryKernel
	{
		L lhs;
		R rhs;
		const Op* op;
		double eval(std::int64_t index, const Position& p) const { return op->value(lhs.eval(index, p), rhs.eval(index, p)); }
	};

	// Applies Op to each value of one operand. The operation is stored as an object, not just as a
	// type, so an operation with state keeps it through every conversion below.
	template <class Op, class E>
	class UnaryOpTpl : public ExprBaseTpl<UnaryOpTpl<Op, E>>, public UnaryOpBase, public UnaryOpGl
	{
	public:
		// An operation with a fixed value type ends the run-time typing here: an enclosing node
		// then sees a fixed operand, even if the leaves below are typed at run time.
		static constexpr bool kRunTimeTyped = E::kRunTimeTyped && opValueType<Op>() == ImgOps::kOpenValueType;
		static constexpr bool kHasVariable = E::kHasVariable;
		static constexpr int kLevel = E::kLevel;

		UnaryOpTpl(const E& operand, const Op& op = Op())
			: m_operand(operand)
			, m_op(op)
		{
			// The member is inherited, so it cannot stand in the initializer list; it is derived
			// from the node's own copy of the operand.
			m_resultType = computeResultPixelType<Op, E>(m_operand);
		}
		// Builds the form for one frame straight from the source node. The converted operand
		// initialises m_operand directly, without the extra copy that passing it through the
		// constructor above would make. The FrameFormOf argument keeps the two constructors apart.
		template <class Source>
		UnaryOpTpl(FrameFormOf frame, const Source& source)
			: m_operand(source.operandExpr().convertToSharedImgExpr(frame.index))
			, m_op(source.operation())
		{
			// Derived again rather than copied from the source, because the converted operand has
			// its own type and traits.
			m_resultType = computeResultPixelType<Op, E>(m_operand);
		}

		int numImgs() const override { return m_operand.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
		const GlExprInterface& operand() const override { return m_operand; }
		GlExprInterface& operand() override { return m_operand; }
		const ImgOps::UnaryImgOpGl& op() const override { return m_op; }
		const E& operandExpr() const { return m_operand; }
		const Op& operation() const { return m_op; }

		auto convertToSharedImgExpr(int i) const
		{
			using C = decltype(m_operand.convertToSharedImgExpr(i));
			return UnaryOpTpl<Op, C>(FrameFormOf{i}, *this);
		}
		template <class T>
		auto convertToMemImgExpr() const
		{
			using C = decltype(m_operand.template convertToMemImgExpr<T>());
			// Goes through the ordinary constructor, which copies the converted operand and
			// derives the result type anew.
			return UnaryOpTpl<Op, C>(m_operand.template convertToMemImgExpr<T>(), m_op);
		}
		template <class T>
		auto cpuKernel() const
		{
			using C = decltype(cpuKernelOf<T>(m_operand));
			// The address of m_op ties the kernel to this node; a kernel taken from a temporary
			// node would dangle once the full expression ends.
			return UnaryKernel<Op, C>{cpuKernelOf<T>(m_operand), &m_op};
		}
		double eval(std::int64_t index, const Position& p) const { return m_op.value(m_operand.eval(index, p)); }
		template <class F>
		auto transformLeaves(const F& f) const
		{
			// mapLeaves may return another type than E, so the new node's type is taken from the
			// result.
			auto operand = mapLeaves(m_operand, f);
			return UnaryOpTpl<Op, decltype(operand)>(operand, m_op);
		}

	private:
		E m_operand;
		Op m_op;
	};

	// Applies Op to the values of two operands at the same index and position. The sides are kept
	// apart throughout, since operations such as minus and divide depend on their order.
	template <class Op, class L, class R>
	class BinaryOpTpl : public ExprBaseTpl<BinaryOpTpl<Op, L, R>>, public BinaryOpBase, public BinaryOpGl
	{
	public:
		// One run-time typed side makes the whole node run-time typed, unless the operation fixes
		// the value type.
		static constexpr bool kRunTimeTyped = (L::kRunTimeTyped || R::kRunTimeTyped) && opValueType<Op>() == ImgOps::kOpenValueType;
		static constexpr bool kHasVariable = L::kHasVariable || R::kHasVariable;
		static constexpr int kLevel = std::max(L::kLevel, R::kLevel);

		BinaryOpTpl(const L& left, const R& right, const Op& op = Op())
			: m_lhs(left)
			, m_rhs(right)
			, m_op(op)
		{
			// The right operand enters only as a type: it can influence which branch is taken, but
			// its pixel type is not read.
			m_resultType = computeResultPixelType<Op, L, R>(m_lhs);
		}
		template <class Source>
		BinaryOpTpl(FrameFormOf frame, const Source& source)
			: m_lhs(source.lhsExpr().convertToSharedImgExpr(frame.index))
			, m_rhs(source.rhsExpr().convertToSharedImgExpr(frame.index))
			, m_op(source.operation())
		{
			m_resultType = computeResultPixelType<Op, L, R>(m_lhs);
		}

		// The larger count wins: operands with 1 and 5 images give a node with 5.
		int numImgs() const override { return std::max(m_lhs.numImgs(), m_rhs.numImgs()); }
		// The more restrictive side decides, so one CpuOnly operand keeps the whole node on the
		// CPU.
		DeviceStrategy deviceStrategy() const override { return minStrategy(m_lhs.deviceStrategy(), m_rhs.deviceStrategy()); }
		GlExprInterface& lhs() override { return m_lhs; }
		const GlExprInterface& lhs() const override { return m_lhs; }
		GlExprInterface& rhs() override { return m_rhs; }
		const GlExprInterface& rhs() const override { return m_rhs; }
		const ImgOps::BinaryImgOpGl& op() const override { return m_op; }
		const L& lhsExpr() const { return m_lhs; }
		const R& rhsExpr() const { return m_rhs; }
		const Op& operation() const { return m_op; }

		auto convertToSharedImgExpr(int i) const
		{
			using CL = decltype(m_lhs.convertToSharedImgExpr(i));
			using CR = decltype(m_rhs.convertToSharedImgExpr(i));
			return BinaryOpTpl<Op, CL, CR>(FrameFormOf{i}, *this);
		}
		template <class T>
		auto convertToMemImgExpr() const
		{
			using CL = decltype(m_lhs.template convertToMemImgExpr<T>());
			using CR = decltype(m_rhs.template convertToMemImgExpr<T>());
			return BinaryOpTpl<Op, CL, CR>(m_lhs.template convertToMemImgExpr<T>(), m_rhs.template convertToMemImgExpr<T>(), m_op);
		}
		template <class T>
		auto cpuKernel() const
		{
			using CL = decltype(cpuKernelOf<T>(m_lhs));
			using CR = decltype(cpuKernelOf<T>(m_rhs));
			return BinaryKernel<Op, CL, CR>{cpuKernelOf<T>(m_lhs), cpuKernelOf<T>(m_rhs), &m_op};
		}
		/// Both operands are always evaluated (no short circuit).
		double eval(std::int64_t index, const Position& p) const { return m_op.value(m_lhs.eval(index, p), m_rhs.eval(index, p)); }
		template <class F>
		auto transformLeaves(const F& f) const
		{
			// Two separate statements fix the order: a functor with state, such as a leaf counter,
			// meets the left operand's leaves before the right's. As arguments of a single call
			// their order would be unspecified.
			auto l = mapLeaves(m_lhs, f);
			auto r = mapLeaves(m_rhs, f);
			return BinaryOpTpl<Op, decltype(l), decltype(r)>(l, r, m_op);
		}

	private:
		L m_lhs;
		R m_rhs;
		Op m_op;
	};

	/// Converts a value as a C++ conversion to T would, without the undefined cases: int casts
	/// truncate, saturate and map NaN to 0.
	template <class T>
	inline double castValue(double v)
	{
		// Tested before the integral branch, because bool is integral too and truncation would
		// turn 0.3 into 0; here 0.3 gives 1. NaN compares unequal to 0 and so also gives 1.
		if constexpr (std::is_same_v<T, bool>)
			return v != 0.0 ? 1.0 : 0.0;
		else if constexpr (std::is_integral_v<T>)
		{
			// Only NaN differs from itself. The comparisons inside clamp are false for it, so
			// without this return it would come out as NaN.
			if (v != v)
				return 0.0;
			// For an 8-bit unsigned T, 300.7 becomes 255, -3.9 becomes 0 and 7.9 becomes 7. The
			// result stays a double, so no out-of-range conversion to T takes place.
			return std::trunc(std::clamp(v, static_cast<double>(std::numeric_limits<T>::lowest()), static_cast<double>(std::numeric_limits<T>::max())));
		}
		else
			return static_cast<double>(static_cast<T>(v));
	}

	// Needs no pointer to the node: the conversion depends on T alone.
	template <class E, class T>
	struct CastKernel
	{
		E operand;
		double eval(std::int64_t index, const Position& p) const { return castValue<T>(operand.eval(index, p)); }
	};

	/// Evaluates its operand as a value of element type T; reports the operand's descriptor unchanged.
	template <class E, class T>
	class CastWrapperTpl : public ExprBaseTpl<CastWrapperTpl<E, T>>, public UnaryWrapperBase, public CastWrapperGl
	{
	public:
		// Passed on unchanged by the cast, in line with the descriptor, which still reports the
		// operand's pixel type.
		static constexpr bool kRunTimeTyped = E::kRunTimeTyped;
		static constexpr bool kHasVariable = E::kHasVariable;
		static constexpr int kLevel = E::kLevel;

		explicit CastWrapperTpl(const E& operand)
			: m_operand(operand)
		{
			// Inherited member, so each constructor has to set it in its body.
			m_castType = castType<T>();
		}
		template <class Source>
		CastWrapperTpl(FrameFormOf frame, const Source& source)
			: m_operand(source.operandExpr().convertToSharedImgExpr(frame.index))
		{
			m_castType = castType<T>();
		}
		const E& operandExpr() const { return m_operand; }

		ImageDescriptor imgDesc() const override { return m_operand.imgDesc(); }
		int numImgs() const override { return m_operand.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
		const GlExprInterface& operand() const override { return m_operand; }
		GlExprInterface& operand() override { return m_operand; }

		auto convertToSharedImgExpr(int i) const { return CastWrapperTpl<decltype(m_operand.convertToSharedImgExpr(i)), T>(FrameFormOf{i}, *this); }
		template <class U>
		auto convertToMemImgExpr() const
		{
			// U is the type requested for the operand's conversion; T, the type of this cast, is
			// carried over.
			return CastWrapperTpl<decltype(m_operand.template convertToMemImgExpr<U>()), T>(m_operand.template convertToMemImgExpr<U>());
		}
		template <class U>
		auto cpuKernel() const
		{
			return CastKernel<decltype(cpuKernelOf<U>(m_operand)), T>{cpuKernelOf<U>(m_operand)};
		}
		double eval(std::int64_t index, const Position& p) const { return castValue<T>(m_operand.eval(index, p)); }
		template <class F>
		auto transformLeaves(const F& f) const
		{
			auto operand = mapLeaves(m_operand, f);
			return CastWrapperTpl<decltype(operand), T>(operand);
		}

	private:
		E m_operand;
	};

	/// Caps the device strategy of a subtree; otherwise transparent.
	template <class E>
	class DeviceStrategyWrapperTpl : public ExprBaseTpl<DeviceStrategyWrapperTpl<E>>, public UnaryWrapperBase, public DeviceStrategyWrapperGl
	{
	public:
		static constexpr bool kRunTimeTyped = E::kRunTimeTyped;
		static constexpr bool kHasVariable = E::kHasVariable;
		static constexpr int kLevel = E::kLevel;

		DeviceStrategyWrapperTpl(const E& operand, DeviceStrategy forced)
			: m_operand(operand)
			, m_forced(forced)
		{
		}
		template <class Source>
		DeviceStrategyWrapperTpl(FrameFormOf frame, const Source& source)
			: m_operand(source.operandExpr().convertToSharedImgExpr(frame.index))
			, m_forced(source.forced())
		{
		}
		const E& operandExpr() const { return m_operand; }
		DeviceStrategy forced() const { return m_forced; }

		ImageDescriptor imgDesc() const override { return m_operand.imgDesc(); }
		int numImgs() const override { return m_operand.numImgs(); }
		// The cap can only restrict: an operand that is CpuOnly stays so whatever is forced here.
		DeviceStrategy deviceStrategy() const override { return minStrategy(m_forced, m_operand.deviceStrategy()); }
		const GlExprInterface& operand() const override { return m_operand; }
		GlExprInterface& operand() override { return m_operand; }

		auto convertToSharedImgExpr(int i) const
		{
			return DeviceStrategyWrapperTpl<decltype(m_operand.convertToSharedImgExpr(i))>(FrameFormOf{i}, *this);
		}
		template <class U>
		auto convertToMemImgExpr() const
		{
			// The cap has to be passed along by hand, otherwise the converted tree would be free
			// to choose its device again.
			return DeviceStrategyWrapperTpl<decltype(m_operand.template convertToMemImgExpr<U>())>(m_operand.template convertToMemImgExpr<U>(), m_forced);
		}
		/// The strategy only matters for the device choice: the operand's kernel evaluates alike.
		template <class U>
		auto cpuKernel() const
		{
			return cpuKernelOf<U>(m_operand);
		}
		double eval(std::int64_t index, const Position& p) const { return m_operand.eval(index, p); }
		template <class F>
		auto transformLeaves(const F& f) const
		{
			auto operand = mapLeaves(m_operand, f);
			return DeviceStrategyWrapperTpl<decltype(operand)>(operand, m_forced);
		}

	private:
		E m_operand;
		DeviceStrategy m_forced;
	};
}
