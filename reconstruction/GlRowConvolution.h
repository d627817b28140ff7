#pragma once
// Convolution of image rows with a one-dimensional kernel on the GPU. A compute pass evaluates the
// frame's input expression once per pixel and filters the rows in the frequency domain: two rows
// are the real and imaginary parts of one complex row, zero-padded to a power of two or three
// times one, long enough that no wrapped sample reaches the image, multiplied by the kernel's
// spectrum and transformed back. A float output frame receives the result directly; other pixel
// types, and an update expression fused with the result, take a second (fragment) pass from a
// float scratch image.
// A direct row convolution costs N multiplications per pixel (hundreds for a ramp kernel as wide
// as the detector); the transform costs a few dozen, which is what makes whole scans feasible on a
// software rasteriser.
//
// The result equals, up to single-precision rounding,
//     out(x, y) = sum_j taps[j] * in(x + j - c, y),  c = (N - 1) / 2 (integer division),
// with in = 0 outside the row (zero padding; no clamping at the edges). The kernel's spectrum is
// computed in double precision. Frames must hold one channel and one slice.
#include "host/lib/ImageMathExprBase.h"

#include <memory>
#include <span>
#include <vector>

namespace Kestrion
{
	class SharedImage;
}

namespace Kestrion::GL
{
	class AbstractInclude;
	class Buffer;
	class Program;
	class ProgramCache;
	class Texture;
}

namespace Kestrion::CT
{
	class GlRowConvolution
	{
	public:
		GlRowConvolution();
		~GlRowConvolution();
		GlRowConvolution(const GlRowConvolution&) = delete;
		GlRowConvolution& operator=(const GlRowConvolution&) = delete;

		/// Reads the taps of a single-channel texture of N x 1 x 1 texels (N >= 1); false (no kernel)
		/// for null, another shape, or taps that are not all finite. Needs the GL context.
		bool setKernel(const GL::Texture* kernel);
		/// The same from taps in storage order.
		bool setKernel(std::vector<float> taps);
		/// The current taps; empty without a kernel.
		const std::vector<float>& taps() const { return m_taps; }

		/// Filters one frame: `input` is the frame's expression (ExprBase::convertToSharedImgExpr),
		/// evaluated at the pixels of `output`; `update`, when given, is the frame's update expression
		/// whose Variable stands for the filtered value. False, with nothing written, without a
		/// kernel, for a frame of several channels or slices, or when a pass cannot run.
		bool compute(const ImageMath::ExprBase& input, SharedImage& output, const ImageMath::ExprBase* update);

	private:
		struct Plan;
		bool prepare(int width, int height);
		GL::Program* program(const GL::AbstractInclude& exprIn);
		bool store(SharedImage& output, GL::Texture& target, const ImageMath::ExprBase* update);

		std::vector<float> m_taps;
		std::unique_ptr<Plan> m_plan;
		std::unique_ptr<GL::ProgramCache> m_storePrograms;
	};

	/// The CPU reference of the same convolution, in double precision: `out` (width x height,
	/// rows contiguous) receives the rows of `in` filtered with `taps`.
	void convolveRows(std::span<const float> in, std::span<float> out, int width, int height, std::span<const float> taps);
}
