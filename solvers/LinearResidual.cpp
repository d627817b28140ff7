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
		if (m_b && !target.assign(ImageMath::SetLeaf(out) - detail::readLeaf(*m_b)))
			return Status::Failed;
		return Status::Success;
	}
}
