/*
 * Saves GL state in constructors and writes it back in destructors, so nested guards must end in
 * reverse order, as scopes do. The destructors call GL and need the same context to be current.
 */
#include "host/gl/StateGuard.h"

#include <epoxy/gl.h>

namespace Kestrion::GL
{
	StateGuard::StateGuard()
	{
		glGetIntegerv(GL_CURRENT_PROGRAM, &m_program);
		glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_drawFramebuffer);
		glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_readFramebuffer);
		glGetIntegerv(GL_VIEWPORT, m_viewport);
		glGetBooleanv(GL_COLOR_WRITEMASK, m_colorMask);
		glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &m_vertexArray);
	}

	StateGuard::~StateGuard()
	{
		restoreProgram(m_program);
		glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_drawFramebuffer));
		glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(m_readFramebuffer));
		glViewport(m_viewport[0], m_viewport[1], m_viewport[2], m_viewport[3]);
		glColorMask(m_colorMask[0], m_colorMask[1], m_colorMask[2], m_colorMask[3]);
		glBindVertexArray(static_cast<GLuint>(m_vertexArray));
	}

	void restoreProgram(int program)
	{
		const auto name = static_cast<GLuint>(program);
		// glUseProgram with a deleted name raises an error and leaves the pass's program current,
		// so a vanished name falls back to 0.
		glUseProgram(name != 0 && glIsProgram(name) ? name : 0);
	}

	BlendOff::BlendOff()
		: m_enabled(glIsEnabled(GL_BLEND) == GL_TRUE)
	{
		glDisable(GL_BLEND);
	}

	BlendOff::~BlendOff()
	{
		if (m_enabled)
			glEnable(GL_BLEND);
	}
}
