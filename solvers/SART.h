#pragma once
// Simultaneous algebraic reconstruction on ordered subsets: per subset S of the projection frames
//   x <- x - lambda * (A_S^T ((A_S x - b_S) / A_S 1)) / (A^T 1),   lambda = m / |S|,
// with m the frames taking part in the solve (those selected in b when it starts), over which the
// column sums A^T 1 are taken; lambda makes the column sums those of one subset. The row sums
// A_S 1 are forward-projected together with x as a second channel in every pass, into a buffer
// of two float channels for one subset's frames: the solve's memory beside x and b is that buffer
// and the column sums. The residual, both normalisations and the update are fused into the two
// projector passes.
#include "data/ConeBeamUtils.h"
#include "solvers/IterativeOSSolver.h"

namespace Kestrion::CT
{
	class SART : public IterativeOSSolver
	{
	public:
		explicit SART(OptimizationProblem& problem);
		~SART() override;

		/// A linear gradient without enabled regularisation terms, or the isotropic-TV form (whose
		/// term the total-variation step handles between iterations).
		static bool isCompatible(const OptimizationProblem& problem);

		float defaultInitValue() const override { return 0.0f; }

	protected:
		/// Failed (2) for an unsuitable problem; the column sums' status when they fail; otherwise
		/// the loop's. The volume's frame selection is the same afterwards on every path.
		Status solveImpl(Progress* progress) override;
	};

	namespace detail
	{
		/// The rule shared by the algebraic and the expectation-maximisation solvers.
		bool acceptsDataTermOnlyOrIsotropicTV(const OptimizationProblem& problem);
		/// Frames taking part in a solve on b: those selected, all when none is.
		int framesInSolve(const SharedImageSet& b);
		/// The most frames any of the subsets holds.
		int largestSubset(const std::vector<Selection>& subsets);
		/// A per-subset buffer over the frames of b, `channels` float channels, with images for the
		/// largest subset and the components of b's frames, which the projector reads the geometry from.
		SparseSharedImageSet subsetBuffer(const SharedImageSet& b, const std::vector<Selection>& subsets, int channels);
	}
}
