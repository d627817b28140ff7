#pragma once
// The identity on one image set, computed on the GPU: writes the input expression into the
// output frames that both sets select, fused with the caller's update expression in the same
// pass (shader "KestrionCT/IdentityOperator.frag"). Its own adjoint. Masks take part: a pixel
// outside the input frame's mask or outside the output set's current mask receives the value 0
// (through an update such as out + Variable it keeps its old value). Needs the caller's current
// OpenGL context and frames that can live on the GPU (at most four channels; no 32-bit integer
// or double data).
#include "operators/LinearOperatorEvalInputExpr.h"

namespace Kestrion::GL
{
	class ProgramCache;
}

namespace Kestrion::CT
{
	class IdentityOperator : public LinearOperatorEvalInputExpr<false>
	{
	public:
		/// The sampler kind (2D or 3D) follows the set's current image, once.
		explicit IdentityOperator(const SharedImageSet& set);
		~IdentityOperator() override;

		using LinearOperatorEvalInputExpr<false>::apply;
		using LinearOperatorEvalInputExpr<false>::applyAdjoint;
		/// Failed when the sets hold different numbers of frames (nothing written), or when a pass
		/// cannot run (the shader does not build, a frame has no texture, a mask does not fit its
		/// frame or needs pixel values and has no GL form); frames written before such a failure
		/// keep their new values.
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		             const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		                    const ImageMath::ExprBase* update = nullptr) const override;
		/// A new operator on the same set with its own program cache.
		std::unique_ptr<LinearOperator> clone() const override;

		bool uses3DSampler() const { return m_3D; }

	private:
		class MaskIncludes;
		bool applyFrame(int i, const ImageMath::ExprBase& input, const SharedImageSet& inputSet, SharedImageSet& output,
		                const ImageMath::ExprBase* update, MaskIncludes& masks) const;

		bool m_3D = false;
		std::unique_ptr<GL::ProgramCache> m_programCache;
	};
}
