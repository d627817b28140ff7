/*
 * Applies the Laplacian frame by frame: apply describes the work as a FrameKernel, and
 * runFrameKernel calls neumannLaplacian for the frames chosen by the input's selection. The
 * adjoint takes the same route, which is right only as long as the stencil stays symmetric,
 * boundaries included.
 */
#include "solvers/LaplaceOperator.h"

#include "solvers/FrameKernel.h"

namespace Kestrion::CT
{
	namespace
	{
		/// Sum over the axes of v(p + e_c) - 2 v(p) + v(p - e_c). Edge-repeating reads make the
		/// missing neighbour at a boundary the voxel itself (the Neumann condition), which keeps
		/// the operator symmetric.
		bool neumannLaplacian(const SharedImage& input, SharedImage& result)
		{
			// For a row 1, 4, 9 the repeated edges give 4 - 2 + 1 = 3, then 9 - 8 + 1 = 2, then 9
			// - 18 + 4 = -5, which sum to 0. Reading 0 beyond the edge would break that sum.
			const auto v = detail::stencilLeaf(input, ImageMath::ClampToEdge);
			const auto term = [&](int c) {
				return (detail::shifted(v, c, 1) - ImageMath::Scalar<double>(2.0) * detail::shifted(v, c, 0)) + detail::shifted(v, c, -1);
			};
			// An axis of length 1 would add v - 2v + v = 0, so leaving out its term changes no
			// value and saves the reads.
			switch (input.descriptor().dimension())
			{
				case 1: return detail::assignStencil(result, term(0));
				case 2: return detail::assignStencil(result, term(0) + term(1));
				case 3: return detail::assignStencil(result, (term(0) + term(1)) + term(2));
				default: return true;
			}
		}
	}

	LaplaceOperator::LaplaceOperator(const SharedImageSet& domain)
		: LinearOperatorEvalInputExpr<true>(&domain, &domain)
	{
	}

	LaplaceOperator::~LaplaceOperator() = default;

	std::unique_ptr<LinearOperator> LaplaceOperator::clone() const { return std::make_unique<LaplaceOperator>(domainRef()); }

	Status LaplaceOperator::apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		detail::FrameKernel kernel;
		kernel.category = "CT.LaplaceOperator";
		// The selection is read from the input, not the output, and an empty one means all frames.
		kernel.action = [&](int i) {
			return input.selection().isSelected(i, Selection::NoneSelectsAll) ? detail::FrameAction::Compute : detail::FrameAction::Skip;
		};
		kernel.check = [](int) { return std::string_view{}; };
		kernel.compute = neumannLaplacian;
		return detail::runFrameKernel(kernel, input, output, update);
	}

	Status LaplaceOperator::applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const
	{
		return apply(input, output, update);
	}
}
