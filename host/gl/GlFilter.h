#pragma once
// An image filter of the host that runs on the GPU: an algorithm that filters images from one GPU
// image into another, frame by frame. The host may lend it a framebuffer for its passes (null when
// it does not); filters that render through image programs use the programs' own and only restore
// the binding they found. Status, progress and the hand-over of results are the algorithm's.
//
// The defaults below are those of a filter without the feature: no kernel size to set, no mask
// preparation, no metric mode. Frame images and lists of GPU images are filtered through the
// one-image compute, which a filter must provide.
#include "host/lib/Algorithm.h"

#include <Eigen/Core>

#include <vector>

namespace Kestrion
{
	class Mask;
	class SharedImage;
}

namespace Kestrion::GL
{
	class Framebuffer;
	class Texture;
}

namespace Kestrion
{
	class GlFilter : public Algorithm
	{
	public:
		explicit GlFilter(GL::Framebuffer* framebuffer = nullptr);
		~GlFilter() override;

		using Algorithm::compute;

		/// Kernel size in pixels and a scale factor; false when the filter has no such setting.
		virtual bool setKernelSize(int size, double scale);
		/// Kernel size in mm for images of `spacing`; false when the filter has no such setting.
		virtual bool setKernelSize(double size, const Eigen::Vector3d& spacing, double scale);

		/// Filters the GPU image `in` into `out` (same width and height); a failure sets status 1.
		virtual void compute(const GL::Texture& in, GL::Texture& out) = 0;
		/// Filters frame `in` into frame `out` through their current GPU copies; out's GPU copy
		/// becomes the newer one. Status 1 when either frame cannot live on the GPU.
		virtual void compute(SharedImage& in, SharedImage& out);
		/// Filters in[i] into out[i] for every pair; status 1 when the lists differ in length or
		/// hold null entries (nothing is filtered then).
		virtual void compute(const std::vector<const GL::Texture*>& in, const std::vector<GL::Texture*>& out);

		/// Lets the filter prepare for images restricted by `mask`; nothing by default.
		virtual void prepareForMasking(const Mask* mask);
		/// Whether everything the filter needs for a pass is present.
		virtual bool good() const = 0;
		/// Whether kernel sizes may be given in mm.
		virtual bool supportsMetricMode() const;

		/// The framebuffer lent by the host; may be null.
		GL::Framebuffer* framebuffer() const { return m_framebuffer; }

	private:
		GL::Framebuffer* m_framebuffer;
	};
}
