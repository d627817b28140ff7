#include "host/gl/GlFilter.h"

#include "host/gl/ImageTexture.h"
#include "host/lib/SharedImage.h"

namespace Kestrion
{
	GlFilter::GlFilter(GL::Framebuffer* framebuffer)
		: m_framebuffer(framebuffer)
	{
	}

	GlFilter::~GlFilter() = default;

	bool GlFilter::setKernelSize(int, double) { return false; }

	bool GlFilter::setKernelSize(double, const Eigen::Vector3d&, double) { return false; }

	void GlFilter::compute(SharedImage& in, SharedImage& out)
	{
		GL::Texture* source = GL::currentTexture(in);
		GL::Texture* target = GL::currentTexture(out);
		if (!source || !target)
		{
			m_status = Error;
			return;
		}
		compute(*source, *target);
		out.setDirtyGl();
	}

	void GlFilter::compute(const std::vector<const GL::Texture*>& in, const std::vector<GL::Texture*>& out)
	{
		bool usable = in.size() == out.size();
		for (size_t i = 0; usable && i < in.size(); ++i)
			usable = in[i] && out[i];
		if (!usable)
		{
			m_status = Error;
			return;
		}
		for (size_t i = 0; i < in.size(); ++i)
			compute(*in[i], *out[i]);
	}

	void GlFilter::prepareForMasking(const Mask*) {}

	bool GlFilter::supportsMetricMode() const { return false; }
}
