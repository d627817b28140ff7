#pragma once
// The isotropic total variation of a volume x: the sum over voxels of the Euclidean length of the
// forward-difference gradient D x, with no smoothing in the value. The gradient with respect to x is
// D^T (D x / sqrt(|D x|^2 + eps)), minus the divergence of the normalised gradient; eps only keeps
// flat regions finite (they contribute 0). The regularisation weight belongs to the caller.
#include "solvers/Functional.h"

namespace Kestrion::CT
{
	class IsotropicTV : public Functional
	{
	public:
		/// The volume set is referenced and must outlive this term.
		explicit IsotropicTV(const SharedImageSet& volume);
		~IsotropicTV() override;

	protected:
		/// Every frame counts, whatever r's selection.
		float evalImpl(const SharedImageSet& r) const override;
		/// Works in place: each output voxel depends only on the same input voxel.
		Status gradientImpl(const SharedImageSet& r, SharedImageSet& out) const override;
		/// Throws std::runtime_error: the term is not twice differentiable where D x = 0.
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& s) const override;
	};
}
