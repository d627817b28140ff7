#pragma once
// The ramp filter of filtered backprojection. Two faces:
//
// - Kernel builder: a spatial-domain ramp kernel (Ram-Lak, Shepp-Logan, Hamming or Parzen) whose
//   length follows the width of the projections, kept as a GPU image of N x 1 float taps, the
//   centre tap in the middle. The FDK solver hands it to ConvolutionFilter, which filters.
// - Image filter (GlFilter): filters every frame of a projection set row by row with the kernel in
//   one fragment pass per frame ("KestrionCT/FourierRampFilter.frag"), optionally after turning
//   detector intensities into line integrals (when the set's metadata has an "i0") and weighting
//   for a short scan (Parker) or an offset detector (Wang). The weights are those of the weight
//   leaves (ParkerWeights.h, WangWeights.h), evaluated with the set's legacy geometry.
//
// Settings ("Kernel mode", "Scaling", "Alpha" while the mode is Hamming, "Use Parker weights",
// "Use Wang weights") are plain members exchanged through configure/configuration.
//
// The filtered set: frames are float images (half floats would keep 11 bits and overflow at
// 65504); a short-scan frame is weighed at i / (n - 1) of the angular range, where the legacy
// geometry puts it; the set holds line integrals, so it drops "i0" while the input set keeps its
// own; a cancelled run hands nothing out, since a part of the frames does not fit the geometry.
#include "host/gl/GlFilter.h"

#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::GL
{
	class ImageProgram;
	class Texture;
}

namespace Kestrion::CT
{
	class GlFourierFilter1D : public GlFilter
	{
	public:
		using GlFilter::compute;

		enum KernelMode : int
		{
			RamLak = 0,
			SheppLogan = 1,
			Hamming = 2,
			Parzen = 3
		};

		/// `input`: the projection set whose first frame fixes the kernel length and whose frames
		/// compute() filters; not owned, may be null. `framebuffer`: lent by the host, may be null.
		explicit GlFourierFilter1D(const SharedImageSet* input, GL::Framebuffer* framebuffer = nullptr);
		~GlFourierFilter1D() override;

		/// True for a list of exactly one image set; with `out`, a new filter on the list's
		/// projection set (modality X-ray; none when the set has another modality) is stored there.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// N = 2 W - 1 for rows of W pixels (at least 1): every lag between two samples of a row.
		static int kernelLength(int width);
		/// W for odd and W + 1 for even widths: the length of the image filter's normalised kernel.
		static int normalizedKernelLength(int width);
		/// The N taps of a kernel for rows of `width` pixels and sampling interval `tau`, computed in
		/// double and stored as float, tap n at position n + (N - 1) / 2. With `normalize` the kernel
		/// has `normalizedKernelLength` taps, divided by their (single-precision) sum unless that sum
		/// is exactly 0. A mode outside
		/// 0 to 3 gives zero taps.
		static std::vector<float> kernelTaps(int mode, double alpha, int width, double tau, bool normalize);

		/// Rebuilds the kernel from the current settings and the input set's first frame and uploads
		/// it; the image stays owned by the filter and is valid until the next rebuild, configure,
		/// setKernelSize or destruction. Null only when the GPU image cannot be made. Needs the GL
		/// context.
		const GL::Texture* buildKernel(double tau, bool normalize);
		/// The taps of the last built kernel.
		const std::vector<float>& taps() const { return m_taps; }

		/// Makes the program (with the define text of the current settings) and the kernel (tau 1,
		/// normalised) ready; false without input set or frames, with a kernel mode outside 0 to 3,
		/// with weights but no usable legacy geometry, with an "i0" that is not positive, or when
		/// the program or the kernel image cannot be made. Needs the GL context.
		bool init();
		/// Kernel image, program and input set exist.
		bool good() const override;
		/// Sets the scaling to `scaling` (the int is not used), drops the kernel and returns init().
		bool setKernelSize(int, double scaling) override;
		/// The define text of the current settings: DO_CONVOLUTION, then PARKER, SHIFTED_DETECTOR and
		/// DETVAL as they apply, then the weight functions the defines call.
		std::string defineText() const;

		/// Filters the GPU image `in` into `out` (one pass). With Parker or Wang weights the frame
		/// is the input frame whose GPU copy is `in`, else the last one. Status 1 when init() fails.
		void compute(const GL::Texture& in, GL::Texture& out) override;
		/// Filters every frame of the input set into a new set of float frames (frames that were
		/// only in main memory go back there); status 0, or 1 when init() fails, a frame cannot be
		/// filtered or the run is cancelled (the output is then dropped).
		void compute() override;
		/// The filtered set, when there is one with frames; an empty list otherwise.
		OwningDataList takeOutput() override;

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
		/// Index of the input frame whose GPU copy is `texture`; the last frame when none is.
		int frameIndexOf(const GL::Texture& texture) const;
		/// Binds the images and sets the uniforms of a pass reading `in`; false when a value cannot be made.
		bool setPassArguments(const GL::Texture& in);
		/// One pass from `in` into `out`; false when init() fails, the sizes differ or the pass fails.
		bool pass(const GL::Texture& in, GL::Texture& out);
		/// Filters input frame i into a new frame appended to `output`.
		bool filterFrame(int i, SharedImageSet& output);

		const SharedImageSet* m_input;
		std::unique_ptr<GL::ImageProgram> m_prototype;
		std::unique_ptr<GL::ImageProgram> m_program;
		std::string m_programDefines;
		std::unique_ptr<SharedImageSet> m_output;
		std::unique_ptr<GL::Texture> m_kernel;
		std::vector<float> m_taps;
		int m_kernelMode = SheppLogan;
		double m_scaling = 1.0;
		double m_alpha = 0.54;
		bool m_useParker = false;
		bool m_useWang = false;
	};
}
