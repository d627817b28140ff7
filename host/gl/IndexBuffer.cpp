#include "host/gl/IndexBuffer.h"

#include "host/gl/GlError.h"

#include <epoxy/gl.h>

namespace Kestrion::GL
{
	IndexBuffer::IndexBuffer()
		: Buffer(GL_ELEMENT_ARRAY_BUFFER)
	{
	}

	void IndexBuffer::setData(const std::vector<std::uint16_t>& indices)
	{
		allocateBuffer(indices.size() * sizeof(std::uint16_t));
		if (!indices.empty())
			glBufferSubDataImpl(GL_ELEMENT_ARRAY_BUFFER, 0, indices.size() * sizeof(std::uint16_t), indices.data());
		m_count = indices.size();
		m_type = GL_UNSIGNED_SHORT;
	}

	void IndexBuffer::setData(const std::vector<std::uint32_t>& indices)
	{
		allocateBuffer(indices.size() * sizeof(std::uint32_t));
		if (!indices.empty())
			glBufferSubDataImpl(GL_ELEMENT_ARRAY_BUFFER, 0, indices.size() * sizeof(std::uint32_t), indices.data());
		m_count = indices.size();
		m_type = GL_UNSIGNED_INT;
	}

	void IndexBuffer::draw(VertexBuffer& vertices, unsigned int mode)
	{
		if (!m_count)
			return;
		GLint previousArray = 0, previousRestartIndex = 0;
		glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previousArray);
		glGetIntegerv(GL_PRIMITIVE_RESTART_INDEX, &previousRestartIndex);
		const GLboolean restartWas = glIsEnabled(GL_PRIMITIVE_RESTART);
		const GLuint array = vertices.vertexArray();
		GLint previousElements = 0;
		glGetVertexArrayiv(array, GL_ELEMENT_ARRAY_BUFFER_BINDING, &previousElements);
		glVertexArrayElementBuffer(array, id());
		glBindVertexArray(array);
		if (m_restart)
		{
			glEnable(GL_PRIMITIVE_RESTART);
			glPrimitiveRestartIndex(*m_restart);
		}
		else
			glDisable(GL_PRIMITIVE_RESTART);
		glDrawElements(mode, GLsizei(m_count), m_type, nullptr);
		restartWas ? glEnable(GL_PRIMITIVE_RESTART) : glDisable(GL_PRIMITIVE_RESTART);
		glPrimitiveRestartIndex(GLuint(previousRestartIndex));
		glVertexArrayElementBuffer(array, GLuint(previousElements));
		glBindVertexArray(GLuint(previousArray));
		takeErrors("IndexBuffer::draw");
	}
}
