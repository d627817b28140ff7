#pragma once
// The isotropic total variation of a volume x: the sum over voxels of the Euclidean length of the
// forward-difference gradient D x, with no smoothing in the value. The gradient with respect to x is
// D^T (D x / sqrt(|D x|^2 + eps)), minus the divergence of the normalised gradient; eps only keeps
// flat regions finite (they contribute 0). The regularisation weight belongs to the caller.
#include "solvers/Functional.h"

namespace Kestrion::CT
{
	/// The sum over the voxels of one single-channel float frame v laid out as `d` says of |D v|,
	/// forward differences reading 0 beyond the frame, along the first `axes` axes. Differences and
	/// lengths in float, summed in double in an order that depends on the frame alone, so that the
	/// value is the same with any number of threads.
	double isotropicVariation(const float* v, const ImageDescriptor& d, int axes);

	class IsotropicTV : public Functional
	{
	public:
		/// The volume set is referenced and must outlive this term.
		explicit IsotropicTV(const SharedImageSet& volume);
		~IsotropicTV() override;

	protected:
		/// One pass over single-channel float frames held as values (scale 1, shift 0), differences
		/// and lengths in float as the residual path forms them, summed in double over voxels (see
		/// isotropicVariation) and frames; frames that x does not select count 0, as their residual is 0.
		/// Any other input (or one the difference operator would refuse) takes the residual path.
		std::optional<float> evalDirect(const SharedImageSet& x) const override;
		/// Every frame counts, whatever r's selection.
		float evalImpl(const SharedImageSet& r) const override;
		/// Works in place: each output voxel depends only on the same input voxel.
		Status gradientImpl(const SharedImageSet& r, SharedImageSet& out) const override;
		/// Throws std::runtime_error: the term is not twice differentiable where D x = 0.
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet& s) const override;
	};
}
