#pragma once
// r = A x - b with an owned operator A (null: the identity) and a referenced right-hand side b
// (null: zero), which must outlive the residual.
#include "operators/LinearOperator.h"

#include <memory>

namespace Kestrion::CT
{
	class LinearResidual
	{
	public:
		LinearResidual(std::unique_ptr<LinearOperator> a, const SharedImageSet* b);
		~LinearResidual();
		LinearResidual(const LinearResidual&) = delete;
		LinearResidual& operator=(const LinearResidual&) = delete;

		LinearOperator* A() { return m_a.get(); }
		const LinearOperator* A() const { return m_a.get(); }
		const SharedImageSet* b() const { return m_b; }
		/// Replaces b (the caller keeps the new one alive while the residual uses it).
		void setB(const SharedImageSet* b) { m_b = b; }

		/// Writes r into the frames selected in `out`; a b of one frame serves every frame. The
		/// operator's status when it fails (b is not subtracted then), Failed when the engine refuses
		/// an assignment, Success otherwise, also without an operator.
		Status eval(const SharedImageSet& x, SharedImageSet& out) const;

	private:
		bool subtractMeasurement(SharedImageSet& out) const;

		std::unique_ptr<LinearOperator> m_a;
		const SharedImageSet* m_b;
	};
}
