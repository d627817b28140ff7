/*
 * Gives half the sum of squares of the residual as the value and the residual itself as the
 * gradient. The null Hessian lets Functional build A^T A without an extra factor.
 */
#include "solvers/L2Pow2.h"

#include "operators/OutputUpdate.h"

namespace Kestrion::CT
{
	L2Pow2::L2Pow2(std::unique_ptr<LinearResidual> residual)
		: Functional(std::move(residual), false)
	{
	}

	L2Pow2::L2Pow2(std::unique_ptr<LinearOperator> a, const SharedImageSet* b)
		: Functional(std::move(a), b, false)
	{
	}

	L2Pow2::~L2Pow2() = default;

	float L2Pow2::evalImpl(const SharedImageSet& r) const
	{
		// Accumulated in double, since adding many small squares to a large float sum would lose
		// them.
		double sum = 0.0;
		for (int i = 0; i < r.size(); ++i)
		{
			const MemImage* mem = r.mem(i);
			const ImageDescriptor& d = r.get(i)->descriptor();
			visitPixelType(
			    mem->pixelType(),
			    [&](auto element) {
				    using T = decltype(element);
				    const T* data = TypedImage<T>::cast(mem)->data();
				    for (std::int64_t k = 0; k < d.elementCount(); ++k)
				    {
					    // Stored values mapped back to intensities, as the engine reads them.
					    const double v = static_cast<double>(data[k]) / d.scale - d.shift;
					    // With scale 2 and shift 1, a stored 10 is the intensity 10 / 2 - 1 = 4
					    // and adds 16, so 8 to the result.
					    sum += v * v;
				    }
			    },
			    [] {});
		}
		return static_cast<float>(0.5 * sum);
	}

	Status L2Pow2::gradientImpl(const SharedImageSet& r, SharedImageSet& out) const
	{
		// Functional calls this in place when there is an operator; r already is the gradient
		// then, so nothing is copied.
		if (&r == &out)
			return Status::Success;
		ImageMath::SetLeaf target(out);
		return target.assign(detail::readLeaf(r)) ? Status::Success : Status::Failed;
	}

	std::unique_ptr<LinearOperator> L2Pow2::hessianImpl(const SharedImageSet&) const { return nullptr; }
}
