#include "operators/DiagonalOperator.h"

#include "operators/OutputUpdate.h"

#include <algorithm>

namespace Kestrion::CT
{
	template <class E>
	DiagonalOperatorTpl<E>::DiagonalOperatorTpl(const E& factor, const SharedImageSet& domain, const SharedImageSet* range)
		: DiagonalOperator(&domain, range ? range : &domain)
		, m_factor(factor)
	{
	}

	template <class E>
	DiagonalOperatorTpl<E>::~DiagonalOperatorTpl() = default;

	template <class E>
	bool DiagonalOperatorTpl<E>::factorCovers(int n) const
	{
		if constexpr (std::is_same_v<E, ExpMinusSetExpr>)
		{
			const int k = m_factor.numImgs();
			return n == 0 || k == 1 || k >= n;
		}
		else
			return true;
	}

	template <class E>
	Status DiagonalOperatorTpl<E>::apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                     const ImageMath::ExprBase* update) const
	{
		const int n = std::min(output.size(), inputSet.size());
		// Weights of another frame count would be read past their last image.
		if (!factorCovers(n))
			return Status::Failed;
		const int c = input.imgDesc().channels;
		// The caller's update is applied here frame by frame; only a temporary output is needed.
		auto temporary = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, output, c, true).second;
		bool ok = true;
		for (int i = 0; i < output.size(); ++i)
		{
			SharedImage& result = *(temporary ? temporary->get(i) : output.get(i));
			ImageMath::FrameLeaf leaf(&result, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0});
			if (i < n && detail::selectedInBoth(output, inputSet, i))
			{
				ok = detail::evalFrame(input, i, result) && ok;
				ok = leaf.assign(leaf * m_factor.convertToSharedImgExpr(i)) && ok;
			}
			else
				ok = leaf.assign(ImageMath::Scalar<int>(0)) && ok;
			// Output frames beyond the input's take a zero result like unselected ones, and the update
			// runs for them too: an accumulating update leaves them as they were.
			if (update)
				ok = detail::evalUpdate(*update, i, *output.get(i), result) && ok;
		}
		return ok ? Status::Success : Status::Failed;
	}

	template <class E>
	Status DiagonalOperatorTpl<E>::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                            const ImageMath::ExprBase* update) const
	{
		return apply(input, inputSet, output, update);
	}

	template <class E>
	std::unique_ptr<LinearOperator> DiagonalOperatorTpl<E>::clone() const
	{
		return std::make_unique<DiagonalOperatorTpl>(m_factor, domainRef());
	}

	template <class E>
	std::shared_ptr<ImageMath::ExprBase> DiagonalOperatorTpl<E>::expr() const
	{
		return std::make_shared<ImageMath::internal::PolyWrapper<E>>(m_factor);
	}

	template class DiagonalOperatorTpl<ImageMath::Scalar<float>>;
	template class DiagonalOperatorTpl<ImageMath::Scalar<double>>;
	template class DiagonalOperatorTpl<ExpMinusSetExpr>;
}
