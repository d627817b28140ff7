#pragma once
// The adjoint of an operator as an operator of its own: owns a clone of A, answers forward
// requests with A's adjoint and adjoint requests with A's forward pass, in the same overload form
// (expression or set). Domain and range are A's range and domain. Nesting is kept as it is:
// the adjoint of a wrapper wraps the wrapper.
#include "operators/LinearOperator.h"

namespace Kestrion::CT
{
	class LinearOperatorAdjointWrapper : public LinearOperator
	{
	public:
		/// `wrapped` must not be null.
		explicit LinearOperatorAdjointWrapper(std::unique_ptr<LinearOperator> wrapped);
		~LinearOperatorAdjointWrapper() override;

		using LinearOperator::apply;
		using LinearOperator::applyAdjoint;
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		             const ImageMath::ExprBase* update = nullptr) const override;
		Status apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		                    const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override;
		std::unique_ptr<LinearOperator> clone() const override;
		/// A's range and domain sets, made by A (which may make its range on demand).
		std::unique_ptr<SharedImageSet> createDomainSis() const override;
		std::unique_ptr<SharedImageSet> createRangeSis() const override;

		/// The wrapper has no parameters of its own: these read and write the wrapped operator's.
		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		const LinearOperator& wrapped() const { return *m_wrapped; }

	private:
		std::unique_ptr<LinearOperator> m_wrapped;
	};
}
