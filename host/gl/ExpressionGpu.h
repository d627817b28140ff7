#pragma once
// The GPU evaluation of image expressions: the backend behind ImageMath::internal::assignGl and
// reduceGl. Context::create() installs it; it works on the thread whose context is current and
// declines (the engine then evaluates on the CPU) on any other thread, for a tree it cannot take
// or when the device decision says CPU.
//
// Device decision: a frame assignment runs here when the output leaf's strategy is not 0 and the
// tree's strategy is 1 (always) or 2 (when the output frame has a GPU copy); a reduction when the
// operand's strategy is 1, or 2 and one of the frames it reads has a GPU copy. 64-bit float and
// 32-bit integer frames, frames of more than four channels, typed CPU images, block views, masks
// without a GL form, placeholders and operands whose sizes differ from the output's (outside a
// resampling node) are never taken: the CPU evaluates them, or reports why it cannot.
//
// A tree becomes one fragment shader: the engine's preamble, the tree's uniform declarations, its
// local variables and the expression text, followed by the conversion to the output's stored
// values (integers rounded half away from zero and saturated, NaN to 0, as on the CPU). Programs
// come from ProgramCache::global(), keyed by that text, so a tree evaluated again compiles
// nothing; constants are uniforms and never change the text. A shader that fails to build is
// remembered and not built again. Every slice is rendered by one instanced draw into the output's
// texture (layered for volumes); a tree that reads its own output renders into a scratch texture
// that is copied back afterwards, and channel writes use the colour write mask, which comes back
// afterwards like every other GL state touched.
//
// Image leaves read 2D textures for one-slice frames (their sampler declarations are rewritten
// accordingly). Texels of 8- and 16-bit frames are turned back into the stored integers they hold
// (stored = n * range + offset, see GlUtils.h, rounded for nearest sampling) before the leaf's own
// shift and scale, so integer operands enter the expression exactly as on the CPU. The leaf's
// filter and wrap mode are applied through sampler objects; the border colour of clamp-to-border
// leaves is transparent black.
#include "host/lib/ImageMathGpu.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Kestrion::GL
{
	class ExpressionGpuBackend : public ImageMath::GpuBackend
	{
	public:
		/// The process-wide backend.
		static ExpressionGpuBackend& instance();
		/// Installs instance() as the expression engine's GPU backend.
		static void install();

		ExpressionGpuBackend();
		~ExpressionGpuBackend() override;

		bool assign(const ImageMath::internal::ArrayBase& output, const ImageMath::internal::GlExprInterface& tree,
		            const std::array<bool, 4>& writeMask) override;
		bool reduce(const ImageMath::internal::GlExprInterface& operand, const ImageMath::ImgOps::BinaryImgOpGl& op, Eigen::VectorXd& result,
		            std::vector<Eigen::Vector4i>* positions) override;

		/// Number of trees evaluated on the GPU (assignments and reductions) so far.
		std::uint64_t gpuEvaluations() const { return m_evaluations; }

	private:
		struct State;
		/// The GL objects of the current context; recreated when another context is current.
		State* state();

		std::mutex m_mutex;
		std::unique_ptr<State> m_state;
		void* m_context = nullptr;
		std::uint64_t m_evaluations = 0;
	};
}
