#include "host/gui/OffscreenRenderer.h"

#include "host/gl/Context.h"
#include "host/gl/GlError.h"
#include "host/gui/GlSliceRendererImage.h"
#include "host/gui/GlViews.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"

#include <epoxy/gl.h>

#include <memory>
#include <vector>

namespace Kestrion
{
	OffscreenRenderer::OffscreenRenderer() = default;

	OffscreenRenderer::~OffscreenRenderer()
	{
		if (!GL::hasCurrentContext())
			return;
		if (m_framebuffer)
			glDeleteFramebuffers(1, &m_framebuffer);
		if (m_color)
			glDeleteRenderbuffers(1, &m_color);
		if (m_depth)
			glDeleteRenderbuffers(1, &m_depth);
	}

	bool OffscreenRenderer::resize(int width, int height)
	{
		if (m_framebuffer && width == m_width && height == m_height)
			return true;
		if (!m_framebuffer)
		{
			glGenFramebuffers(1, &m_framebuffer);
			glGenRenderbuffers(1, &m_color);
			glGenRenderbuffers(1, &m_depth);
		}
		glBindRenderbuffer(GL_RENDERBUFFER, m_color);
		glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
		glBindRenderbuffer(GL_RENDERBUFFER, m_depth);
		glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
		glBindRenderbuffer(GL_RENDERBUFFER, 0);
		glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
		glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_color);
		glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_depth);
		m_width = width;
		m_height = height;
		return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
	}

	void OffscreenRenderer::drawSliceContent(GlView& view)
	{
		auto* sliceView = dynamic_cast<GlSliceView*>(&view);
		if (!sliceView)
			return;
		sliceView->updateFit();
		const auto [set, options] = sliceView->shownImage();
		if (!set)
			return;
		// The focus frame's plane in its image coordinates, through the view's projection of the
		// world, so that it lies where the view's objects draw their world positions. A one-frame
		// set hands it to the slice renderer.
		const std::shared_ptr<SharedImage> image = set->getShared(-1);
		const Eigen::Vector3d extent = image->descriptor().extent();
		const auto [u, v] = planeAxes(sliceView->shownAxis());
		if (!(extent[u] > 0 && extent[v] > 0))
			return;
		GL::ViewState state = view.viewState();
		state.modelView = state.modelView * image->matrixToWorld();
		SharedImageSet frame;
		frame.add(image);
		if (!m_sliceRenderer)
			m_sliceRenderer = std::make_unique<GlSliceRendererImage>(false);
		m_sliceRenderer->draw(state, Slice(sliceView->sliceMatrix(), extent[u] / 2, extent[v] / 2), frame, *options);
	}

	QImage OffscreenRenderer::render(GlView& view, int width, int height, const QColor& background)
	{
		if (width <= 0 || height <= 0 || !GL::hasCurrentContext())
			return {};
		GLint previousFramebuffer = 0, viewport[4] = {0, 0, 0, 0};
		glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previousFramebuffer);
		glGetIntegerv(GL_VIEWPORT, viewport);
		QImage picture;
		if (resize(width, height))
		{
			glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
			glViewport(0, 0, width, height);
			setViewport(view, Eigen::Vector4i(0, 0, width, height));
			glClearColor(float(background.redF()), float(background.greenF()), float(background.blueF()), 1.0f);
			glClearDepth(1.0);
			glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
			if (view.hasOwnRendering())
				view.render();
			else
			{
				drawSliceContent(view);
				// A copy: an object's draw may add or remove objects of the view.
				const std::vector<GlObject*> objects = view.objects();
				for (GlObject* object : objects)
					if (view.hasObject(object) && object->visible())
						object->draw(view);
			}
			picture = QImage(width, height, QImage::Format_RGBA8888);
			glPixelStorei(GL_PACK_ALIGNMENT, 4);
			glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, picture.bits());
			picture = picture.mirrored();
		}
		glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previousFramebuffer));
		glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
		GL::takeErrors("OffscreenRenderer::render");
		return picture;
	}
}
