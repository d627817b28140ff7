#pragma once
// An objective term f of a linear residual r = A x - b. Concrete terms give the value, gradient
// and Hessian with respect to r; the chain rule here turns them into f(r), A^T grad f(r) and
// A^T H A with respect to x. Without a residual the term is taken of x itself.
//
// The residual set is kept between calls (one image per frame, or one per subset frame for
// subset gradients) and rebuilt only when that count changes, so the const operations modify it:
// one functional serves one thread at a time.
#include "data/ConeBeamUtils.h"
#include "imagemath/ImageMath.h"
#include "host/core/Configurable.h"
#include "solvers/LinearResidual.h"

#include <memory>
#include <optional>

namespace Kestrion::CT
{
	class Functional : public Configurable
	{
	public:
		Functional(std::unique_ptr<LinearResidual> residual, bool hessianUsesResidual);
		Functional(std::unique_ptr<LinearOperator> a, const SharedImageSet* b, bool hessianUsesResidual);
		~Functional() override = 0;

		/// The configuration is the residual operator's.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		const LinearResidual* residual() const { return m_residual.get(); }
		LinearResidual* residual() { return m_residual.get(); }

		/// f at x. NaN when the residual could not be formed (with `status` set to the failure), so a
		/// failed forward pass never passes for a cost.
		float eval(const SharedImageSet& x, Status* status = nullptr) const;
		/// The gradient at x into the frames selected in `out`, formed on the projection frames of
		/// `subset` (null: all); with `update`, out receives that expression with its placeholder
		/// standing for the gradient. The first failing step's status, out untouched before the adjoint.
		Status gradient(const SharedImageSet& x, SharedImageSet& out, const Selection* subset = nullptr,
		                const ImageMath::ExprBase* update = nullptr) const;
		/// A^T H A (null H: A^T A); without an operator H itself (null: the identity).
		std::unique_ptr<LinearOperator> hessian(const SharedImageSet& x) const;

	protected:
		/// f at x worked out from x directly, without forming the residual, where a term can do so
		/// faster with the same value; nullopt (the default) takes the path through the residual.
		virtual std::optional<float> evalDirect(const SharedImageSet& x) const;
		virtual float evalImpl(const SharedImageSet& r) const = 0;
		/// grad f(r) into the frames selected in `out`; must work in place (out may be r).
		virtual Status gradientImpl(const SharedImageSet& r, SharedImageSet& out) const = 0;
		/// The Hessian at r (or x, see hessianUsesResidual) on r's space; null is the identity.
		virtual std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& s) const = 0;

	private:
		/// The residual set with `count` distinct images (-1: one per frame), rebuilt when needed.
		SharedImageSet& residualSet(const SharedImageSet& x, int count) const;

		std::unique_ptr<LinearResidual> m_residual;
		bool m_hessianUsesResidual;
		mutable detail::SparseSharedImageSet m_cache;
		/// The range set made for the cache when there is no b.
		mutable std::unique_ptr<SharedImageSet> m_cacheTemplate;
	};
}
