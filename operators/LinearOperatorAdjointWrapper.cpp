/*
 * Turns an operator round by forwarding: each apply form calls the matching applyAdjoint form of
 * the wrapped operator and the reverse, with input, shape set, output and update passed on
 * unchanged. The set factories are crossed in the same way, while settings go straight through.
 */
#include "operators/LinearOperatorAdjointWrapper.h"

namespace Kestrion::CT
{
	// The base is initialised before the member, so the pointer is still filled when its range and
	// domain are read, and only then moved.
	LinearOperatorAdjointWrapper::LinearOperatorAdjointWrapper(std::unique_ptr<LinearOperator> wrapped)
		: LinearOperator(wrapped->range(), wrapped->domain())
		, m_wrapped(std::move(wrapped))
	{
	}

	LinearOperatorAdjointWrapper::~LinearOperatorAdjointWrapper() = default;

	Status LinearOperatorAdjointWrapper::apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                           const ImageMath::ExprBase* update) const
	{
		return m_wrapped->applyAdjoint(input, inputSet, output, update);
	}

	Status LinearOperatorAdjointWrapper::apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		return m_wrapped->applyAdjoint(input, output, update);
	}

	Status LinearOperatorAdjointWrapper::applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
	                                                  const ImageMath::ExprBase* update) const
	{
		return m_wrapped->apply(input, inputSet, output, update);
	}

	Status LinearOperatorAdjointWrapper::applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		return m_wrapped->apply(input, output, update);
	}

	// The wrapped operator's adjoint() already builds a wrapper around a fresh clone, which is
	// exactly a copy of this one.
	std::unique_ptr<LinearOperator> LinearOperatorAdjointWrapper::clone() const { return m_wrapped->adjoint(); }

	std::unique_ptr<SharedImageSet> LinearOperatorAdjointWrapper::createDomainSis() const { return m_wrapped->createRangeSis(); }

	std::unique_ptr<SharedImageSet> LinearOperatorAdjointWrapper::createRangeSis() const { return m_wrapped->createDomainSis(); }

	void LinearOperatorAdjointWrapper::configure(const Properties* properties) { m_wrapped->configure(properties); }

	void LinearOperatorAdjointWrapper::configuration(Properties* properties) const { m_wrapped->configuration(properties); }
}
