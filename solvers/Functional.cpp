/*
 * Evaluates a term's value, gradient and Hessian by running the residual operator and handing its
 * result to the evalImpl, gradientImpl and hessianImpl of the concrete term. The three paths share
 * one cached residual set, so its contents and selection last only until the next call. Each path
 * therefore asks residualSet for the container, sets the selection it needs and evaluates the
 * residual again before reading it. The gradient then overwrites the residual in place and sends
 * it through the adjoint, while the Hessian wraps the term's own operator between A and its
 * adjoint.
 */
#include "solvers/Functional.h"

#include "operators/LinearOperatorTreeNode.h"
#include "operators/OutputUpdate.h"

#include <limits>

namespace Kestrion::CT
{
	Functional::Functional(std::unique_ptr<LinearResidual> residual, bool hessianUsesResidual)
		: m_residual(std::move(residual))
		, m_hessianUsesResidual(hessianUsesResidual)
	{
	}

	Functional::Functional(std::unique_ptr<LinearOperator> a, const SharedImageSet* b, bool hessianUsesResidual)
		: Functional(std::make_unique<LinearResidual>(std::move(a), b), hessianUsesResidual)
	{
	}

	Functional::~Functional()
	{
		// The cache's frames refer to its template, which may be the operator's range set.
		m_cache = {};
		// Members are destroyed in reverse order of declaration, which would release this template
		// before the cache, so the order is spelled out here.
		m_cacheTemplate.reset();
	}

	void Functional::configure(const Properties* properties)
	{
		if (m_residual && m_residual->A())
			m_residual->A()->configure(properties);
	}

	void Functional::configuration(Properties* properties) const
	{
		if (m_residual && m_residual->A())
			m_residual->A()->configuration(properties);
	}

	SharedImageSet& Functional::residualSet(const SharedImageSet& x, int count) const
	{
		// Without an operator r lives in x's space: a b of one frame serves every frame of x and
		// must not shrink the residual to one frame.
		const SharedImageSet* source = &x;
		// With an operator, r lives in its range: b describes that space if there is one,
		// otherwise a range set is made once and kept, so that the pointer comparison below still
		// matches on later calls.
		if (m_residual->A())
		{
			source = m_residual->b();
			if (!source)
			{
				if (!m_cacheTemplate)
					m_cacheTemplate = m_residual->A()->createRangeSis();
				source = m_cacheTemplate.get();
			}
		}
		const size_t images = count < 0 ? static_cast<size_t>(source->size()) : static_cast<size_t>(count);
		// The cache is reused only for the same source object, frame count and number of distinct
		// images. With 360 frames, a subset gradient with count 10 holds 10 images; a following
		// eval asks for -1, needs 360 and rebuilds.
		const bool valid = m_cache.container && m_cache.source == source && m_cache.container->size() == source->size() &&
		                   (count < 0 ? m_cache.images.size() == static_cast<size_t>(m_cache.container->size()) : m_cache.images.size() == images);
		if (!valid)
		{
			// The old container is let go before the new one is made, so the two need not exist
			// side by side.
			m_cache = {};
			m_cache = detail::createSparseSharedImageSetContainer(*source, count, PixelType::Float, 0);
		}
		// The operator reads the geometry of the frames it writes from their components: a change
		// of b's components must reach the next residual without a rebuild.
		if (source == m_residual->b())
		{
			SharedImageSet& container = *m_cache.container;
			container.components().clear();
			container.components().addClonesOf(source->components());
			for (int i = 0; i < container.size(); ++i)
			{
				// Clearing first keeps the clones from piling up, as this runs on every call,
				// including those that reuse the cache.
				container.mutableComponents(i).clear();
				container.mutableComponents(i).addClonesOf(source->elementwiseComponents(i));
			}
		}
		return *m_cache.container;
	}

	std::optional<float> Functional::evalDirect(const SharedImageSet&) const { return std::nullopt; }

	float Functional::eval(const SharedImageSet& x, Status* status) const
	{
		if (status)
			*status = Status::Success;
		if (!m_residual)
			return evalImpl(x);
		// A direct value leaves the cached residual untouched, and the status stays Success.
		if (const std::optional<float> direct = evalDirect(x))
			return *direct;
		SharedImageSet& r = residualSet(x, -1);
		// An earlier subset gradient may have left its selection on the cached set; the value
		// needs all frames.
		r.setSelection(Selection());
		if (const Status s = m_residual->eval(x, r); s != Status::Success)
		{
			if (status)
				*status = s;
			return std::numeric_limits<float>::quiet_NaN();
		}
		return evalImpl(r);
	}

	Status Functional::gradient(const SharedImageSet& x, SharedImageSet& out, const Selection* subset, const ImageMath::ExprBase* update) const
	{
		if (!m_residual)
		{
			// If the helper supplies a temporary, the gradient is formed there, so that out keeps
			// its old values for the update expression to read.
			auto [accumulation, temporary] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(update, out, detail::channelCount(x), true);
			SharedImageSet& target = temporary ? *temporary : out;
			std::optional<detail::ScopedSelection> restore;
			if (subset)
			{
				// Both sets are narrowed to the subset because the target may be a separate set;
				// the guard covers out, which belongs to the caller.
				restore.emplace(&out, false);
				out.setSelection(*subset);
				target.setSelection(*subset);
			}
			Status status = gradientImpl(x, target);
			if (status == Status::Success && update && !detail::evalUpdate(*update, out, target))
				status = Status::Failed;
			return status;
		}

		const LinearOperator* a = m_residual->A();
		// A subset names projection frames, so it narrows r only where an operator maps x to
		// projections.
		const bool onSubset = subset && a;
		// A subset of 10 frames needs 10 residual images, whatever the size of b; an absent or
		// empty subset takes one image per frame.
		const int count = onSubset && !subset->isNone() ? subset->size() : -1;
		SharedImageSet& r = residualSet(x, count);
		r.setSelection(onSubset ? *subset : Selection());
		// This comes after setSelection and before the residual is written, so that the sparse
		// container already carries the selection of this call.
		detail::updateSparseSharedImageSet(m_cache);
		if (const Status status = m_residual->eval(x, r); status != Status::Success)
			return status;
		if (a)
		{
			// Working in place avoids a second projection-sized set. From here r holds grad f(r),
			// no longer the residual.
			if (const Status status = gradientImpl(r, r); status != Status::Success)
				return status;
			return a->applyAdjoint(r, out, update);
		}
		if (!update)
			return gradientImpl(r, out);
		// With an update, the gradient is formed in r, so out still has its old values when the
		// expression is evaluated.
		if (const Status status = gradientImpl(r, r); status != Status::Success)
			return status;
		return detail::evalUpdate(*update, out, r) ? Status::Success : Status::Failed;
	}

	std::unique_ptr<LinearOperator> Functional::hessian(const SharedImageSet& x) const
	{
		if (!m_residual || !m_residual->A())
			return hessianImpl(x);
		const LinearOperator& a = *m_residual->A();
		// The product takes ownership of its right factor, so it gets a clone and the residual
		// keeps its own operator.
		auto right = a.clone();
		std::unique_ptr<LinearOperator> h;
		if (m_hessianUsesResidual)
		{
			SharedImageSet& r = residualSet(x, -1);
			r.setSelection(Selection());
			m_residual->eval(x, r);
			h = hessianImpl(r);
		}
		else
			h = hessianImpl(x);
		// Read from right to left: A, then H, then the adjoint. A null h stands for the identity
		// and leaves A^T A.
		return a.adjoint() * (std::move(h) * std::move(right));
	}
}
