#pragma once
// The ramp filter of filtered backprojection: builds a spatial-domain ramp kernel (Ram-Lak,
// Shepp-Logan, Hamming or Parzen) whose length follows the width of the projections and keeps it
// as a GPU image of N x 1 float taps, the centre tap in the middle. The filtering itself is done
// by ConvolutionFilter with that image.
//
// Settings ("Kernel mode", "Scaling", "Alpha" while the mode is Hamming, "Use Parker weights",
// "Use Wang weights") are plain members exchanged through configure/configuration.
#include "host/core/Configurable.h"

#include <memory>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::GL
{
	class Texture;
}

namespace Kestrion::CT
{
	class GlFourierFilter1D : public Configurable
	{
	public:
		enum KernelMode : int
		{
			RamLak = 0,
			SheppLogan = 1,
			Hamming = 2,
			Parzen = 3
		};

		/// `input`: the projection set whose first frame fixes the kernel length; not owned, may be null.
		explicit GlFourierFilter1D(const SharedImageSet* input);
		~GlFourierFilter1D() override;

		/// N = W for odd widths W, W + 1 for even ones (at least 1).
		static int kernelLength(int width);
		/// The N taps of a kernel for rows of `width` pixels and sampling interval `tau`, computed in
		/// double and stored as float, tap n at position n + (N - 1) / 2. With `normalize` the taps
		/// are divided by their (single-precision) sum unless that sum is exactly 0. A mode outside
		/// 0 to 3 gives zero taps.
		static std::vector<float> kernelTaps(int mode, double alpha, int width, double tau, bool normalize);

		/// Rebuilds the kernel from the current settings and the input set's first frame and uploads
		/// it; the image stays owned by the filter and is valid until the next rebuild, configure,
		/// setKernelSize or destruction. Null only when the GPU image cannot be made. Needs the GL
		/// context.
		const GL::Texture* buildKernel(double tau, bool normalize);
		/// The taps of the last built kernel.
		const std::vector<float>& taps() const { return m_taps; }

		/// Builds the kernel (tau 1, normalised) when there is none; false without input set, with a
		/// kernel mode outside 0 to 3, or when the kernel image cannot be made.
		bool init();
		/// A kernel image and an input set exist.
		bool good() const;
		/// Sets the scaling to `scaling` (the int is not used), drops the kernel and returns init().
		bool setKernelSize(int, double scaling);

		/// Whether the input set is a short scan that needs Parker weights: its angle range is
		/// below 180 degrees plus the fan angle, or it is not a full circle of evenly spaced frames.
		bool parkerRequired() const;

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;
		void configureDefaults() override;

		int kernelMode() const { return m_kernelMode; }
		void setKernelMode(int mode);
		double alpha() const { return m_alpha; }
		void setAlpha(double alpha);
		double scaling() const { return m_scaling; }
		bool useParkerWeights() const { return m_useParker; }
		bool useWangWeights() const { return m_useWang; }
		const SharedImageSet* input() const { return m_input; }

	private:
		void dropKernel();

		const SharedImageSet* m_input;
		std::unique_ptr<GL::Texture> m_kernel;
		std::vector<float> m_taps;
		int m_kernelMode = SheppLogan;
		double m_scaling = 1.0;
		double m_alpha = 0.54;
		bool m_useParker = false;
		bool m_useWang = false;
	};
}
