#include "solvers/LinearResidual.h"

#include "operators/OutputUpdate.h"

namespace Kestrion::CT
{
	LinearResidual::LinearResidual(std::unique_ptr<LinearOperator> a, const SharedImageSet* b)
		: m_a(std::move(a))
		, m_b(b)
	{
	}

	LinearResidual::~LinearResidual() = default;

	Status LinearResidual::eval(const SharedImageSet& x, SharedImageSet& out) const
	{
		ImageMath::SetLeaf target(out);
		if (m_a)
		{
			// A stale residual minus b would look like a valid one: stop at the operator's failure.
			if (const Status status = m_a->apply(x, out); status != Status::Success)
				return status;
		}
		else if (!target.assign(detail::readLeaf(x)))
			return Status::Failed;
		if (m_b && !subtractMeasurement(out))
			return Status::Failed;
		return Status::Success;
	}

	bool LinearResidual::subtractMeasurement(SharedImageSet& out) const
	{
		ImageMath::SetLeaf target(out);
		// Measurements straight from a detector (16-bit counts) are read as what they hold; read
		// as the residual's floats they would be refused and the residual left as Ax alone.
		const PixelType type = m_b->empty() || !m_b->get(0) ? PixelType::Float : m_b->get(0)->descriptor().pixelType;
		if (type == PixelType::Float)
			return target.assign(ImageMath::SetLeaf(out) - detail::readLeaf(*m_b));
		return visitPixelType(
		    type,
		    [&](auto element) {
			    using E = decltype(element);
			    return target.assign(ImageMath::SetLeaf(out) - ImageMath::Array<const SharedImageSet, E>(m_b, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0}));
		    },
		    [] { return false; });
	}
}
