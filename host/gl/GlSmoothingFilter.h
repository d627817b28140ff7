#pragma once
// A Gaussian smoothing filter of a given kernel size, optionally restricted by a mask.
//
// The kernel has `kernelSize` taps along x and y (the odd size at or above it: 15 gives taps -7..7);
// its standard deviation is the second setting, or kernelSize / 6 pixels when that is not
// positive, so that the kernel spans about three deviations on either side. The Gaussian is
// separable, normalised over its taps, and reads clamped to the image edge. Each slice is smoothed
// on its own.
//
// Mask (prepareForMasking): where the mask's value is 1 the output is the smoothed input; every
// other value (4 among them, and 0) copies the input pixel unchanged. Neighbours contribute to the
// Gaussian whatever their mask value. Without a mask every pixel is smoothed.
//
// The pass runs on CPU copies of the textures (downloaded, filtered, uploaded), with the caller's
// GL context current. `in` and `out` may be one texture.
#include "host/gl/GlFilter.h"

#include <vector>

namespace Kestrion
{
	class GlSmoothingFilter : public GlFilter
	{
	public:
		explicit GlSmoothingFilter(GL::Framebuffer* framebuffer = nullptr, int kernelSize = 3, double sigma = -1.0);
		~GlSmoothingFilter() override;

		using GlFilter::compute;
		bool setKernelSize(int size, double sigma) override;
		void compute(const GL::Texture& in, GL::Texture& out) override;
		void prepareForMasking(const Mask* mask) override { m_mask = mask; }
		bool good() const override { return m_kernelSize >= 1; }
		void compute() override {}

		int kernelSize() const { return m_kernelSize; }
		/// The normalised taps, centre in the middle.
		std::vector<float> taps() const;

	private:
		int m_kernelSize;
		double m_sigma;
		const Mask* m_mask = nullptr;
	};
}
