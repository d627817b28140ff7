#pragma once
// The discrete gradient: one-channel images (lines, slices, volumes) to images with one channel
// per axis (x, y, z) holding forward differences per voxel (spacing ignored), reading 0 beyond the
// image, so the last voxel along an axis gives -v. The adjoint is the negative divergence.
// Frames are computed where both sets select them and zeroed where only one does; frames that
// neither selects are left untouched in both directions.
#include "operators/LinearOperatorEvalInputExpr.h"

namespace Kestrion::CT
{
	class FiniteDifferences : public LinearOperatorEvalInputExpr<true>
	{
	public:
		/// The range is made by createRangeSis; there is no range set of its own.
		explicit FiniteDifferences(const SharedImageSet& domain);
		~FiniteDifferences() override;

		using LinearOperatorEvalInputExpr<true>::apply;
		using LinearOperatorEvalInputExpr<true>::applyAdjoint;
		/// Failed on different image counts (nothing written) or on a frame whose channels do not
		/// match the input's dimension (earlier frames keep their results).
		Status apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override;
		std::unique_ptr<LinearOperator> clone() const override;
		/// The domain's layout with one channel per axis of its current image.
		std::unique_ptr<SharedImageSet> createRangeSis() const override;
	};
}
