#include "operators/MatrixLinearOperator.h"

#include "operators/OutputUpdate.h"

namespace Kestrion::CT
{
	MatrixLinearOperator::MatrixLinearOperator(const SharedImageSet& domain, const SharedImageSet& range, const Eigen::MatrixXf& matrix)
		: LinearOperatorEvalInputExpr<true>(&domain, &range, true)
		, m_matrix(&matrix)
	{
	}

	MatrixLinearOperator::~MatrixLinearOperator() = default;

	std::unique_ptr<LinearOperator> MatrixLinearOperator::clone() const
	{
		return std::make_unique<MatrixLinearOperator>(domainRef(), rangeRef(), *m_matrix);
	}

	Status MatrixLinearOperator::apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		return multiply(false, input, output, update);
	}

	Status MatrixLinearOperator::applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		return multiply(true, input, output, update);
	}

	namespace
	{
		std::int64_t elements(const SharedImageSet& set, int i) { return set.get(i)->descriptor().elementCount(); }

		std::int64_t totalElements(const SharedImageSet& set)
		{
			std::int64_t n = 0;
			for (int i = 0; i < set.size(); ++i)
				n += elements(set, i);
			return n;
		}

		/// The stored values of input image j as floats (float images in place).
		template <class Use>
		void withInputVector(const SharedImageSet& set, int j, Use&& use)
		{
			const MemImage* mem = set.mem(j);
			const Eigen::Index n = static_cast<Eigen::Index>(elements(set, j));
			visitPixelType(
			    mem->pixelType(),
			    [&](auto element) {
				    using T = decltype(element);
				    const T* data = TypedImage<T>::cast(mem)->data();
				    if constexpr (std::is_same_v<T, float>)
					    use(Eigen::Map<const Eigen::VectorXf>(data, n));
				    else
				    {
					    Eigen::VectorXf x(n);
					    for (Eigen::Index t = 0; t < n; ++t)
						    x[t] = static_cast<float>(data[t]);
					    use(x);
				    }
			    },
			    [] {});
		}
	}

	Status MatrixLinearOperator::multiply(bool transposed, const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		if (input.empty())
			return Status::Failed;
		const std::int64_t rows = transposed ? totalElements(input) : totalElements(output);
		const std::int64_t columns = transposed ? totalElements(output) : totalElements(input);
		if (m_matrix->rows() < rows || m_matrix->cols() < columns)
			return Status::Invalid;

		// The placeholder stands for an output image's result, which has the output's channels.
		auto [accumulation, temporary] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, output, detail::channelCount(output, 0), false);
		SharedImageSet& target = temporary ? *temporary : output;
		bool ok = true;
		std::int64_t r = 0;
		for (int i = 0; i < output.size(); ++i)
		{
			const ImageDescriptor& d = output.get(i)->descriptor();
			const Eigen::Index m = static_cast<Eigen::Index>(d.elementCount());
			// Unselected output images keep their content: callers may let several frames share
			// one image and fill only the selected ones.
			if (m == 0 || !output.selection().isSelected(i, Selection::NoneSelectsAll))
			{
				r += m;
				continue;
			}
			ImageDescriptor resultLayout = d;
			resultLayout.pixelType = PixelType::Float;
			resultLayout.shift = 0.0;
			resultLayout.scale = 1.0;
			SharedImage result(resultLayout);
			Eigen::Map<Eigen::VectorXf> p(TypedImage<float>::cast(result.mem())->data(), m);
			p.setZero();
			std::int64_t k = 0;
			for (int j = 0; j < input.size(); ++j)
			{
				const Eigen::Index n = static_cast<Eigen::Index>(elements(input, j));
				if (n > 0 && output.selection().isSelected(i, Selection::NoneSelectsAll) && input.selection().isSelected(j, Selection::NoneSelectsAll))
					withInputVector(input, j, [&](const auto& x) {
						if (transposed)
							p.noalias() += m_matrix->block(k, r, n, m).transpose() * x;
						else
							p.noalias() += m_matrix->block(r, k, m, n) * x;
					});
				k += n;
			}
			result.setDirtyMem();
			// One write per output image: the whole result, summed in float, converted once.
			if (accumulation)
			{
				ImageMath::FrameLeaf leaf(target.get(i), false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0});
				ok = leaf.assign(ImageMath::Array<SharedImage, float>(&result)) && ok;
			}
			else
				ok = detail::evalUpdate(*update, i, *output.get(i), result) && ok;
			r += m;
		}
		if (accumulation && update)
			ok = detail::evalUpdate(*update, output, target) && ok;
		return ok ? Status::Success : Status::Failed;
	}
}
