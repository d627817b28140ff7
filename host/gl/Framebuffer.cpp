/*
 * Wraps one framebuffer object through direct state access, so attaching, detaching and choosing
 * draw buffers leave the current binding alone; bind() is the step that changes it. attach() makes
 * its index, layer and size checks before it touches the object, then records the index and size
 * that updateDrawBuffers() and bind() read. A GL context must be current from construction to
 * destruction.
 */
#include "host/gl/Framebuffer.h"

#include "host/core/Log.h"
#include "host/gl/GlError.h"
#include "host/gl/Texture.h"

#include <epoxy/gl.h>

#include <algorithm>

namespace Kestrion::GL
{
	namespace
	{
		constexpr const char* s_category = "GL.Framebuffer";
	}

	Framebuffer::Framebuffer()
	{
		glCreateFramebuffers(1, &m_id);
	}

	Framebuffer::~Framebuffer()
	{
		glDeleteFramebuffers(1, &m_id);
	}

	bool Framebuffer::attach(const Texture& texture, int layer, int index)
	{
		GLint maxAttachments = 0;
		glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &maxAttachments);
		const int layers = texture.is3D() ? texture.slices() : 1;
		auto refuse = [&](const std::string& reason) {
			Log::log(Log::Error, s_category, "Cannot attach a texture of " + texture.descriptor().toString() + ": " + reason);
			return false;
		};
		if (index < 0 || index >= maxAttachments)
			return refuse("no colour attachment " + std::to_string(index));
		if (layer < 0 || layer >= layers)
			return refuse("no layer " + std::to_string(layer));
		// The slot being replaced does not count: a lone attachment can give way to one of another
		// size, while a new texture for index 1 must still match the one at index 0.
		const bool others = std::any_of(m_attached.begin(), m_attached.end(), [index](int i) { return i != index; });
		if (others && (texture.width() != m_width || texture.height() != m_height))
			return refuse("its size differs from the other attachments");

		const GLenum attachment = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(index);
		// For a 3D texture the plain call would attach all slices as a layered framebuffer, so a
		// single slice needs the layer variant.
		if (texture.is3D())
			glNamedFramebufferTextureLayer(m_id, attachment, texture.id(), 0, layer);
		else
			glNamedFramebufferTexture(m_id, attachment, texture.id(), 0);
		// Keeps one entry per index when a slot is attached again.
		if (std::find(m_attached.begin(), m_attached.end(), index) == m_attached.end())
			m_attached.push_back(index);
		m_width = texture.width();
		m_height = texture.height();
		updateDrawBuffers();
		if (takeErrors("Framebuffer::attach") != GL_NO_ERROR)
			return false;
		if (!isComplete())
			return refuse("the framebuffer is incomplete");
		return true;
	}

	void Framebuffer::detachAll()
	{
		for (int index : m_attached)
			glNamedFramebufferTexture(m_id, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(index), 0, 0);
		m_attached.clear();
		m_width = m_height = 0;
		updateDrawBuffers();
	}

	void Framebuffer::updateDrawBuffers()
	{
		// Draw buffer i writes fragment output i, so attachments keep their shader output locations.
		const int count = m_attached.empty() ? 0 : *std::max_element(m_attached.begin(), m_attached.end()) + 1;
		// Attachments 0 and 2 give a count of 3 and the list attachment 0, GL_NONE, attachment 2,
		// so fragment output 1 is discarded.
		std::vector<GLenum> buffers(static_cast<size_t>(count), GL_NONE);
		for (int index : m_attached)
			buffers[static_cast<size_t>(index)] = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(index);
		if (buffers.empty())
			glNamedFramebufferDrawBuffer(m_id, GL_NONE);
		else
			glNamedFramebufferDrawBuffers(m_id, count, buffers.data());
	}

	bool Framebuffer::isComplete() const
	{
		return glCheckNamedFramebufferStatus(m_id, GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
	}

	void Framebuffer::bind() const
	{
		glBindFramebuffer(GL_FRAMEBUFFER, m_id);
		glViewport(0, 0, m_width, m_height);
	}
}
