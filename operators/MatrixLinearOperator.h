#pragma once
// An operator given by an explicit dense float matrix M. The images of a set, read in order and
// each in buffer order (channels of a pixel adjacent), form one vector; apply writes M x,
// applyAdjoint M^T x. Element values are used as stored (no intensity mapping on the way in).
// Frame selections decide which (output image, input image) blocks are multiplied; an
// unselected pair contributes zero and still takes its rows and columns; unselected output
// images are left untouched.
//
// The matrix is referenced, not copied: it must outlive the operator and its clones. Rows and
// columns beyond what the sets need are ignored; a matrix too small for the sets is refused.
// Each output image's result is summed in float over all input images and converted to the
// output's element type once, when it is written (rounded and saturated as every expression
// assignment), so integer outputs do not lose the fractions of the partial products.
#include "operators/LinearOperatorEvalInputExpr.h"

#include <Eigen/Core>

namespace Kestrion::CT
{
	class MatrixLinearOperator : public LinearOperatorEvalInputExpr<true>
	{
	public:
		MatrixLinearOperator(const SharedImageSet& domain, const SharedImageSet& range, const Eigen::MatrixXf& matrix);
		~MatrixLinearOperator() override;

		using LinearOperatorEvalInputExpr<true>::apply;
		using LinearOperatorEvalInputExpr<true>::applyAdjoint;
		/// Failed for an empty input set, Invalid when M has fewer rows or columns than the sets'
		/// elements need (nothing written then), Success otherwise.
		Status apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override;
		Status applyAdjoint(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override;
		std::unique_ptr<LinearOperator> clone() const override;

		const Eigen::MatrixXf& matrix() const { return *m_matrix; }

	private:
		Status multiply(bool transposed, const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update) const;

		const Eigen::MatrixXf* m_matrix;
	};
}
