#pragma once
// The anisotropic total variation of a volume x: the sum over voxels and axes of the absolute
// forward differences |D x|, with gradient D^T sign(D x) (0 where a difference is 0). The
// regularisation weight belongs to the caller.
#include "solvers/Functional.h"

namespace Kestrion::CT
{
	class AnisotropicTV : public Functional
	{
	public:
		/// The volume set is referenced and must outlive this term.
		explicit AnisotropicTV(const SharedImageSet& volume);
		~AnisotropicTV() override;

	protected:
		/// Every frame counts, whatever r's selection.
		float evalImpl(const SharedImageSet& r) const override;
		/// Works in place: each output voxel depends only on the same input voxel.
		Status gradientImpl(const SharedImageSet& r, SharedImageSet& out) const override;
		/// Throws std::runtime_error: the term is piecewise linear.
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& s) const override;
	};
}
