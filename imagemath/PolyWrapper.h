/*
 * Keeps a concrete expression tree by value behind the virtual ExprBase interface, so callers can
 * hold, copy and evaluate it without knowing its template type. Evaluation and description calls
 * go straight to the tree, while substitution and frame conversion build a tree of another type
 * and return it in a new wrapper. Compile-time traits of the tree decide which evaluations exist.
 */
#pragma once
// The type-erased wrapper: any tree behind ExprBase.
#include "host/lib/ImageMathExprBase.h"
#include "imagemath/Operations.h"

namespace Kestrion::ImageMath::internal
{
	template <class E>
	class PolyWrapper : public ExprBase, public ExprInterface, public GlForwardingBase, public TransparentGl
	{
	public:
		static constexpr bool kRunTimeTyped = E::kRunTimeTyped;
		static constexpr bool kHasVariable = E::kHasVariable;
		static constexpr int kLevel = E::kLevel;

		explicit PolyWrapper(const E& tree)
			: m_tree(tree)
		{
		}

		std::unique_ptr<ExprBase> clone() const override { return std::make_unique<PolyWrapper>(m_tree); }
		// A tree without a variable gives null here, so the caller must test the result; the set
		// overload returns a clone instead.
		std::unique_ptr<ExprBase> substituteVariableWithImg(SharedImage& frame) const override
		{
			if constexpr (kHasVariable)
				return substituted(Array<SharedImage>(&frame, false, Nearest, ClampToEdge, {0, 0, 0, 0}));
			else
				return nullptr;
		}
		std::unique_ptr<ExprBase> substituteVariableWithImg(SharedImageSet& set) const override
		{
			if constexpr (kHasVariable)
				return substituted(Array<SharedImageSet>(&set, false, Nearest, ClampToEdge, {0, 0, 0, 0}));
			else
				return clone();
		}
		std::unique_ptr<ExprBase> convertToSharedImgExpr(int index) const override
		{
			auto frameTree = m_tree.convertToSharedImgExpr(index);
			return std::make_unique<PolyWrapper<decltype(frameTree)>>(frameTree);
		}
		int exprType() const override { return kLevel; }
		bool evalImpl(SharedImage& frame) const override
		{
			// The refusal is settled at compile time, so assign is not even instantiated for a
			// tree that still has a variable or works on sets.
			if constexpr (kHasVariable || kLevel == SetExpr)
				return false;
			else
				return Array<SharedImage>(&frame).assign(m_tree);
		}
		bool evalOnCpu(SharedImage& frame) const override
		{
			if constexpr (kHasVariable || kLevel == SetExpr)
				return false;
			else
				return Array<SharedImage>(&frame, Array<SharedImage>(&frame), CpuOnly).assign(m_tree);
		}
		bool evalImpl(SharedImageSet& set) const override
		{
			// A tree whose level is neither FrameExpr nor SetExpr passes both this guard and the
			// one for frames.
			if constexpr (kHasVariable || kLevel == FrameExpr)
				return false;
			else
				return Array<SharedImageSet>(&set).assign(m_tree);
		}
		ImageDescriptor imgDesc() const override { return m_tree.imgDesc(); }
		int numImgs() const override { return m_tree.numImgs(); }
		DeviceStrategy deviceStrategy() const override { return m_tree.deviceStrategy(); }

		std::string evalString(bool tag) const override
		{
			// Naming starts at the wrapper and covers the tree below it; passing false afterwards
			// keeps the tree from being named twice.
			if (tag)
				tagAndAssignNamesHelper(*this, "");
			return m_tree.evalString(false);
		}
		std::vector<GlExprInterface*> children() override { return {&m_tree}; }
		std::vector<const GlExprInterface*> children() const override { return {&m_tree}; }

		const E& tree() const { return m_tree; }

	private:
		template <class Leaf>
		std::unique_ptr<ExprBase> substituted(const Leaf& leaf) const
		{
			// The lambda returns a different type for a variable than for other nodes, so the
			// rebuilt tree has a new type, which decltype picks up.
			auto tree = mapLeaves(m_tree, [&](const auto& node) {
				if constexpr (std::is_same_v<std::remove_cvref_t<decltype(node)>, Variable>)
					return leaf;
				else
					return node;
			});
			return std::make_unique<PolyWrapper<decltype(tree)>>(tree);
		}

		E m_tree;
	};
}

namespace Kestrion::ImageMath
{
	/// The tree behind the type-erased interface.
	template <class E>
	std::unique_ptr<ExprBase> makePoly(const E& tree)
	{
		return std::make_unique<internal::PolyWrapper<E>>(tree);
	}
}
