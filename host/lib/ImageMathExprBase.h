#pragma once
// Type-erased expression: stores, copies, converts, completes and evaluates a tree whose concrete
// template type the holder does not know (linear operators' input and update expressions).
#include "host/lib/ImageMathExprInterface.h"

#include <memory>

namespace Kestrion
{
	class SharedImage;
	class SharedImageSet;
}

namespace Kestrion::ImageMath
{
	class ExprBase
	{
	public:
		/// Kinds of trees by the image leaves they contain.
		enum ExprType : int
		{
			ConstantExpr = 0, ///< no frame or set leaf
			FrameExpr = 1,    ///< frame leaves, no set leaf
			SetExpr = 2       ///< a set leaf
		};

		virtual ~ExprBase() = default;
		virtual std::unique_ptr<ExprBase> clone() const = 0;
		/// The tree with its placeholder replaced by a leaf over the frame; null without a placeholder.
		virtual std::unique_ptr<ExprBase> substituteVariableWithImg(SharedImage& frame) const = 0;
		/// The tree with its placeholder replaced by a leaf over the set; a copy without a placeholder.
		virtual std::unique_ptr<ExprBase> substituteVariableWithImg(SharedImageSet& set) const = 0;
		virtual std::unique_ptr<ExprBase> convertToSharedImgExpr(int index) const = 0;
		virtual int exprType() const = 0;
		/// Assigns the tree to the frame (constant and frame trees without placeholder); false otherwise.
		virtual bool evalImpl(SharedImage& frame) const = 0;
		/// As evalImpl(frame), on the processor whatever the tree's strategy (every leaf has a CPU
		/// form, which a tree insisting on the GPU only passes over), so that a thread without a GL
		/// context can run it once the operands' CPU copies are current.
		virtual bool evalOnCpu(SharedImage& frame) const = 0;
		/// Assigns the tree to the set (constant and set trees without placeholder); false otherwise.
		virtual bool evalImpl(SharedImageSet& set) const = 0;
		virtual ImageDescriptor imgDesc() const = 0;
		virtual int numImgs() const = 0;
		virtual DeviceStrategy deviceStrategy() const = 0;

		/// Evaluates into the set (see evalImpl).
		bool eval(SharedImageSet& set) const { return evalImpl(set); }
		const internal::GlExprInterface& glExprInterface() const { return dynamic_cast<const internal::GlExprInterface&>(*this); }
		internal::GlExprInterface& glExprInterface() { return dynamic_cast<internal::GlExprInterface&>(*this); }
	};
}
