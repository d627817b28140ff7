#pragma once
// Operators and sets shared by the operator tests: a CPU convolution along x through the input
// adapter, an operator that reports a chosen Status, random sets and inner products.
#include "frame/sdk/Parameter.h"
#include "data/ConeBeamUtils.h"
#include "imagemath/ImageMath.h"
#include "operators/LinearOperatorEvalInputExpr.h"
#include "operators/OutputUpdate.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <random>

namespace Kestrion::Test
{
	/// y(x) = gain * sum_k h[k] in(x + k - center), zero outside the frame; the adjoint correlates.
	/// Written for float sets of one channel; the result goes through the caller's update in one pass.
	class ConvolutionX : public CT::LinearOperatorEvalInputExpr<true>
	{
	public:
		ConvolutionX(const SharedImageSet& domain, std::vector<float> kernel)
			: LinearOperatorEvalInputExpr<true>(&domain, &domain)
			, m_kernel(std::move(kernel))
		{
		}
		ConvolutionX(const ConvolutionX&) = default;

		using LinearOperatorEvalInputExpr<true>::apply;
		using LinearOperatorEvalInputExpr<true>::applyAdjoint;
		CT::Status apply(const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update = nullptr) const override
		{
			return run(false, in, out, update);
		}
		CT::Status applyAdjoint(const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update = nullptr) const override
		{
			return run(true, in, out, update);
		}
		std::unique_ptr<CT::LinearOperator> clone() const override { return std::make_unique<ConvolutionX>(*this); }

		Parameter<double> gain{"gain", 1.0, this};
		mutable int calls = 0;

	private:
		CT::Status run(bool adjointDirection, const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update) const
		{
			++calls;
			auto result = CT::detail::cloneContainer(out, PixelType::Float, 0);
			const int center = static_cast<int>(m_kernel.size()) / 2;
			for (int i = 0; i < out.size(); ++i)
			{
				auto& x = TestSupport::typed<float>(const_cast<SharedImageSet&>(in), i);
				auto& y = TestSupport::typed<float>(*result, i);
				const ImageDescriptor& d = y.descriptor();
				for (int z = 0; z < d.slices; ++z)
					for (int r = 0; r < d.height; ++r)
						for (int c = 0; c < d.width; ++c)
						{
							double sum = 0.0;
							for (int k = 0; k < static_cast<int>(m_kernel.size()); ++k)
							{
								const int s = adjointDirection ? c - (k - center) : c + (k - center);
								if (s >= 0 && s < d.width)
									sum += m_kernel[static_cast<size_t>(k)] * x.at(s, r, z);
							}
							y.at(c, r, z) = static_cast<float>(gain.value() * sum);
						}
				result->get(i)->setDirtyMem();
			}
			if (update)
				return CT::detail::evalUpdate(*update, out, *result) ? CT::Status::Success : CT::Status::Failed;
			ImageMath::SetLeaf target(out);
			target = ImageMath::SetLeaf(*result);
			return CT::Status::Success;
		}

		std::vector<float> m_kernel;
	};

	/// Copies its input when its Status is Success, and otherwise writes nothing.
	class StatusOperator : public CT::LinearOperatorEvalInputExpr<false>
	{
	public:
		StatusOperator(const SharedImageSet& set, CT::Status status)
			: LinearOperatorEvalInputExpr<false>(&set, &set)
			, m_status(status)
		{
		}
		using LinearOperatorEvalInputExpr<false>::apply;
		using LinearOperatorEvalInputExpr<false>::applyAdjoint;
		CT::Status apply(const ImageMath::ExprBase& input, const SharedImageSet&, SharedImageSet& out, const ImageMath::ExprBase* = nullptr) const override
		{
			++calls;
			if (m_status == CT::Status::Success)
				input.eval(out);
			return m_status;
		}
		CT::Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& set, SharedImageSet& out,
		                        const ImageMath::ExprBase* update = nullptr) const override
		{
			return apply(input, set, out, update);
		}
		std::unique_ptr<CT::LinearOperator> clone() const override { return std::make_unique<StatusOperator>(domainRef(), m_status); }

		mutable int calls = 0;

	private:
		CT::Status m_status;
	};

	/// Uniform random values in [-1, 1) in every element of a float set.
	inline void fillRandom(SharedImageSet& set, unsigned seed)
	{
		std::mt19937 engine(seed);
		std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
		for (int i = 0; i < set.size(); ++i)
		{
			auto& image = TestSupport::typed<float>(set, i);
			for (std::int64_t k = 0; k < image.descriptor().elementCount(); ++k)
				image[k] = uniform(engine);
			set.get(i)->setDirtyMem();
		}
	}

	/// Sum over every element of two sets of equal layout.
	inline double dot(SharedImageSet& a, SharedImageSet& b)
	{
		double sum = 0.0;
		for (int i = 0; i < a.size(); ++i)
		{
			const auto& x = TestSupport::typed<float>(a, i);
			const auto& y = TestSupport::typed<float>(b, i);
			for (std::int64_t k = 0; k < x.descriptor().elementCount(); ++k)
				sum += static_cast<double>(x[k]) * y[k];
		}
		return sum;
	}

	/// |<Ax, y> - <x, A^T y>| / |<Ax, y>| for random x and y.
	inline double adjointMismatch(const CT::LinearOperator& op, unsigned seed)
	{
		auto x = op.createDomainSis();
		auto y = op.createRangeSis();
		fillRandom(*x, seed);
		fillRandom(*y, seed + 1);
		auto ax = op.createRangeSis();
		auto aty = op.createDomainSis();
		EXPECT_EQ(op.apply(*x, *ax), CT::Status::Success);
		EXPECT_EQ(op.applyAdjoint(*y, *aty), CT::Status::Success);
		const double forward = dot(*ax, *y);
		return std::abs(forward - dot(*x, *aty)) / std::abs(forward);
	}

	/// Every element of frame i of a float set.
	inline std::vector<float> values(SharedImageSet& set, int i)
	{
		const auto& image = TestSupport::typed<float>(set, i);
		return std::vector<float>(image.data(), image.data() + image.descriptor().elementCount());
	}

	/// Every element of a float set in frame order, as one vector.
	inline Eigen::VectorXd flatten(SharedImageSet& set)
	{
		std::vector<double> all;
		for (int i = 0; i < set.size(); ++i)
			for (float v : values(set, i))
				all.push_back(v);
		return Eigen::Map<Eigen::VectorXd>(all.data(), static_cast<Eigen::Index>(all.size()));
	}
}
