#pragma once
// Convolution of image rows with a one-dimensional kernel on the processor: the same sum as
// GlRowConvolution's,
//     out(x, y) = sum_j taps[j] * in(x + j - c, y),  c = (N - 1) / 2 (integer division),
// with zeros outside the row. A block of rows at a time is transformed with the computer-vision
// library's real DFT, zero-padded to an even length of small prime factors at least N and
// width + max(c, N - 1 - c) (so that no wrapped sample reaches an output within the row: 2 width - 1
// for a ramp kernel of 2 width - 1 taps), multiplied by the kernel's spectrum (computed in double
// precision) and transformed back.
// On a software GL driver the GPU pass runs its transform as a compute program on the same
// processor, with a barrier between every stage; the library's transform is several times faster
// there.
#include <span>
#include <vector>

namespace Kestrion::CT
{
	class CpuRowConvolution
	{
	public:
		/// Rows of `width` pixels (>= 1) and at least one tap.
		CpuRowConvolution(std::span<const float> taps, int width);

		int width() const { return m_width; }
		/// The transform length.
		int length() const { return m_length; }

		/// Filters `height` rows of width() floats, rows contiguous, from `in` into `out` (which may
		/// be `in`), storing (value + shift) * scale. Safe to call from several threads at once.
		void filter(const float* in, float* out, int height, double shift = 0.0, double scale = 1.0) const;

	private:
		int m_width;
		int m_length;
		/// The kernel's spectrum in the library's packed layout of a real row's transform.
		std::vector<float> m_spectrum;
	};
}
