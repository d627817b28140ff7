#pragma once
// A linear map A from images shaped like a domain set to images shaped like a range set, applied
// forwards (A) and as its adjoint (A^T), with the input given as an image expression or as an
// image set. Every apply form takes an optional output-update expression: the new value of each
// output pixel, in which ImageMath::Variable stands for the operator's result (null: overwrite).
// See operators/OutputUpdate.h for how operators fuse it into their passes.
//
// An operator references its domain and range sets (they must outlive it and its clones) and is
// applied by one thread at a time: compositions keep a work set that the const apply forms
// overwrite.
#include "host/core/Configurable.h"
#include "imagemath/PolyWrapper.h"
#include "operators/Block.h"

#include <Eigen/Core>

#include <memory>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class LinearOperator : public Block, public Configurable
	{
	public:
		/// Both pointers may name the same set.
		LinearOperator(const SharedImageSet* domain, const SharedImageSet* range);
		~LinearOperator() override = 0;

		/// Applies the operator forwards to the single image set of `input` into the single image
		/// set of `output`, creating that set (createRangeSis) when `output` is empty. Failed when
		/// either list does not hold exactly one image set; nothing is left appended on failure.
		Status runBlock(DataList& input, DataList& output) override;

		/// `input` is the vector, `inputSet` gives its shape (frames, descriptors, selection).
		virtual Status apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		                     const ImageMath::ExprBase* update = nullptr) const = 0;
		virtual Status apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const = 0;
		virtual Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		                            const ImageMath::ExprBase* update = nullptr) const = 0;
		virtual Status applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const = 0;
		/// The same kind and settings over the same domain and range.
		virtual std::unique_ptr<LinearOperator> clone() const = 0;
		/// Float sets shaped like the domain or range (frames, descriptors, selection, geometry),
		/// with fresh images; they belong to the caller. Throw std::logic_error for an operator
		/// without that set unless overridden.
		virtual std::unique_ptr<SharedImageSet> createDomainSis() const;
		virtual std::unique_ptr<SharedImageSet> createRangeSis() const;

		/// Statically typed input expressions, wrapped for the virtual expression forms.
		template <class E>
		Status apply(const ImageMath::ExprBaseTpl<E>& input, const SharedImageSet& inputSet, SharedImageSet& output,
		             const ImageMath::ExprBase* update = nullptr) const
		{
			const ImageMath::internal::PolyWrapper<E> wrapped(input.derived());
			return apply(static_cast<const ImageMath::ExprBase&>(wrapped), inputSet, output, update);
		}
		template <class E>
		Status applyAdjoint(const ImageMath::ExprBaseTpl<E>& input, const SharedImageSet& inputSet, SharedImageSet& output,
		                    const ImageMath::ExprBase* update = nullptr) const
		{
			const ImageMath::internal::PolyWrapper<E> wrapped(input.derived());
			return applyAdjoint(static_cast<const ImageMath::ExprBase&>(wrapped), inputSet, output, update);
		}

		/// A new operator that applies this one's adjoint forwards and the reverse (around a clone).
		std::unique_ptr<LinearOperator> adjoint() const;

		/// The dense matrix of apply (range elements x domain elements) or of applyAdjoint (domain
		/// x range), found by applying the operator to every unit vector. Elements are numbered
		/// image by image in buffer order (channels of a pixel adjacent). A 0 x 0 matrix, with an
		/// error logged, when an application fails.
		Eigen::MatrixXf extractApplyMatrix() const;
		Eigen::MatrixXf extractApplyAdjointMatrix() const;

		/// The domain and range sets. An operator may have none of its own (one that makes its
		/// range sets on demand, and what is built from it: its adjoint, compositions): the pointer
		/// forms are then null, and the reference forms throw std::logic_error. Code that may meet
		/// such an operator asks the pointer forms, or createDomainSis and createRangeSis.
		const SharedImageSet& domainRef() const;
		const SharedImageSet& rangeRef() const;
		const SharedImageSet* domain() const { return m_domain; }
		const SharedImageSet* range() const { return m_range; }

	private:
		const SharedImageSet* m_domain;
		const SharedImageSet* m_range;
	};
}
