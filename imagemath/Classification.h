#pragma once
// Classification of output-update expressions: may an operator add its partial results straight
// into the output (the expression is the output plus a term linear in the placeholder), or is a
// temporary output needed?
#include "host/core/Log.h"
#include "host/lib/ImageMathExprBase.h"
#include "host/lib/ImageMathNodes.h"
#include "imagemath/ImgOps.h"

namespace Kestrion::ImageMath
{
	namespace internal
	{
		/// Whether the node (looked through transparent wrappers) writes itself as Op of its two children.
		template <class Op>
		bool isBinaryOp(const GlExprInterface& node)
		{
			const auto children = getChildrenNoOpNodes(node);
			if (children.size() != 2)
				return false;
			const std::string b = children[1]->evalString(false);
			const std::string a = children[0]->evalString(false);
			return skipTransparent(&node)->evalString(false) == Op().evalString(a, b);
		}

		/// Counts placeholders below `node` and records whether one sits in a numerator position of
		/// a chain of products and quotients. A placeholder that is itself a divisor (out + a / x)
		/// does not qualify: the update is not linear in it, so partial results cannot be summed.
		struct PlaceholderWalk
		{
			int count = 0;
			bool qualifying = false;

			void walk(const GlExprInterface& node, bool chain, bool inDivisor)
			{
				const bool division = isBinaryOp<ImgOps::divide>(node);
				const auto children = getChildrenNoOpNodes(node);
				for (size_t i = 0; i < children.size(); ++i)
				{
					const GlExprInterface& child = *children[i];
					const bool divisor = i == 1 && division;
					if (isVariable(child))
					{
						++count;
						const bool numerator = inDivisor ? divisor : !divisor;
						if (chain && numerator)
							qualifying = true;
					}
					const bool childChain = chain && (isBinaryOp<ImgOps::mult>(child) || isBinaryOp<ImgOps::divide>(child));
					walk(child, childChain, inDivisor != divisor);
				}
			}
		};
	}

	/// Splitting case of an update expression X with `channels` channels over the output set.
	template <class Op = ImgOps::add>
	ExpressionSplittingCase classifyExpression(const ExprBase& expression, int channels, const SharedImageSet& output)
	{
		static_assert(std::is_same_v<Op, ImgOps::add>, "only additive updates are classified");
		const internal::GlExprInterface& x = expression.glExprInterface();
		const int xChannels = expression.imgDesc().channels;
		if (xChannels == 0)
			return NoOutputRead;
		if (xChannels != channels)
			return General;
		// Distinct names for distinct leaves, so that texts compare leaves, not just shapes.
		internal::tagAndAssignNamesHelper(x, "");
		const internal::GlExprInterface* outputLeaf = nullptr;
		if (!internal::containsOutputImage(x, output, &outputLeaf))
			return NoOutputRead;
		if (!internal::isBinaryOp<ImgOps::add>(x))
			return General;
		const auto summands = internal::getChildrenNoOpNodes(x);
		const bool firstIsOutput = internal::containsOutputImage(*summands[0], output) || summands[0] == summands[1];
		const internal::GlExprInterface& outputSide = *summands[firstIsOutput ? 0 : 1];
		const internal::GlExprInterface& term = *summands[firstIsOutput ? 1 : 0];
		if (internal::containsOutputImage(term, output))
			return General;
		if (outputLeaf->evalString(false) != outputSide.evalString(false))
			return General;
		if (internal::isVariable(term))
			return AddToOutput;
		if (!internal::isBinaryOp<ImgOps::mult>(term) && !internal::isBinaryOp<ImgOps::divide>(term))
			return General;
		internal::PlaceholderWalk walk;
		walk.walk(term, true, false);
		if (walk.count == 1)
			return walk.qualifying ? AddToOutput : General;
		if (walk.count == 0)
			Log::log(Log::Warning, "", "No variable in expression");
		return General;
	}
}
