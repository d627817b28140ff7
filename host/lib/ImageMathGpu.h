#pragma once
// The seam between the expression engine and the GL layer. The GL library installs a backend that
// compiles generated GLSL and runs it; without one every GPU attempt declines and the engine
// evaluates on the CPU.
#include "host/lib/ImageMathNodes.h"

#include <Eigen/Core>

#include <array>
#include <vector>

namespace Kestrion::ImageMath
{
	class GpuBackend
	{
	public:
		virtual ~GpuBackend() = default;
		/// Evaluates `tree` into the output leaf's frame (only the channels of `writeMask`); false
		/// when it declines (nothing written).
		virtual bool assign(const internal::ArrayBase& output, const internal::GlExprInterface& tree, const std::array<bool, 4>& writeMask) = 0;
		/// Reduces the frame-level operand per channel into `result` (and appends one position per
		/// channel when asked); false when it declines.
		virtual bool reduce(const internal::GlExprInterface& operand, const ImgOps::BinaryImgOpGl& op, Eigen::VectorXd& result,
		                    std::vector<Eigen::Vector4i>* positions) = 0;
	};

	/// Installs (or with null removes) the backend; not owned.
	void setGpuBackend(GpuBackend* backend);
	GpuBackend* gpuBackend();

	namespace internal
	{
		bool assignGl(const ArrayBase& output, const GlExprInterface& tree, const std::array<bool, 4>& writeMask = {true, true, true, true});
		/// Declines without GPU work for one-dimensional operands and CPU-only trees.
		bool reduceGl(const GlExprInterface& operand, const ImgOps::BinaryImgOpGl& op, Eigen::VectorXd& result, std::vector<Eigen::Vector4i>* positions);
	}
}
