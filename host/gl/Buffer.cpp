#include "host/gl/Buffer.h"

#include "host/core/Log.h"
#include "host/gl/GlError.h"

#include <epoxy/gl.h>

namespace Kestrion::GL
{
	namespace
	{
		constexpr const char* s_category = "GL.Buffer";
	}

	Buffer::Buffer(unsigned int target)
		: m_target(target)
	{
		glCreateBuffers(1, &m_id);
	}

	Buffer::~Buffer()
	{
		glDeleteBuffers(1, &m_id);
	}

	void Buffer::bind() const
	{
		glBindBuffer(m_target, m_id);
	}

	void Buffer::unbind() const
	{
		glBindBuffer(m_target, 0);
	}

	bool Buffer::allocateBuffer(std::size_t bytes, unsigned int usage)
	{
		glNamedBufferData(m_id, static_cast<GLsizeiptr>(bytes), nullptr, usage);
		if (takeErrors("Buffer::allocateBuffer") != GL_NO_ERROR)
		{
			m_size = 0;
			return false;
		}
		m_size = bytes;
		return true;
	}

	bool Buffer::glBufferSubDataImpl(unsigned int target, std::size_t offset, std::size_t bytes, const void* data)
	{
		if (offset > m_size || bytes > m_size - offset)
		{
			Log::log(Log::Error, s_category,
					 "Write of " + std::to_string(bytes) + " bytes at " + std::to_string(offset) + " exceeds a buffer of " + std::to_string(m_size) + " bytes");
			return false;
		}
		if (bytes == 0)
			return true;
		glNamedBufferSubData(m_id, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data);
		return takeErrors("Buffer::glBufferSubDataImpl") == GL_NO_ERROR;
	}

	bool Buffer::getSubData(std::size_t offset, std::size_t bytes, void* data) const
	{
		if (offset > m_size || bytes > m_size - offset)
			return false;
		if (bytes == 0)
			return true;
		glGetNamedBufferSubData(m_id, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(bytes), data);
		return takeErrors("Buffer::getSubData") == GL_NO_ERROR;
	}

	VertexBuffer::VertexBuffer()
		: Buffer(GL_ARRAY_BUFFER)
	{
	}

	VertexBuffer::~VertexBuffer()
	{
		if (m_vertexArray)
			glDeleteVertexArrays(1, &m_vertexArray);
	}

	std::size_t VertexBuffer::attributeOffset(size_t index) const
	{
		std::size_t offset = 0;
		for (size_t i = 0; i < index && i < m_attributes.size(); ++i)
			offset += static_cast<std::size_t>(m_attributes[i].count * m_attributes[i].stride);
		return offset;
	}

	unsigned int VertexBuffer::vertexArray()
	{
		if (!m_vertexArray)
			glCreateVertexArrays(1, &m_vertexArray);
		GLint maxAttributes = 0;
		glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &maxAttributes);
		for (GLuint i = 0; i < static_cast<GLuint>(maxAttributes); ++i)
		{
			const bool used = i < m_attributes.size() && m_attributes[i].inUse;
			if (!used)
			{
				glDisableVertexArrayAttrib(m_vertexArray, i);
				continue;
			}
			const VertexAttrib& a = m_attributes[i];
			glVertexArrayVertexBuffer(m_vertexArray, i, id(), static_cast<GLintptr>(attributeOffset(i)), static_cast<GLsizei>(a.stride));
			glVertexArrayAttribFormat(m_vertexArray, i, a.components, a.type, a.normalized ? GL_TRUE : GL_FALSE, 0);
			glVertexArrayAttribBinding(m_vertexArray, i, i);
			glEnableVertexArrayAttrib(m_vertexArray, i);
		}
		takeErrors("VertexBuffer::vertexArray");
		return m_vertexArray;
	}

	void VertexBuffer::draw(unsigned int mode, int first, int count)
	{
		if (m_attributes.empty() || !m_attributes.front().inUse)
			return;
		if (count < 0)
			count = static_cast<int>(m_attributes.front().count) - first;
		GLint previous = 0;
		glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
		glBindVertexArray(vertexArray());
		glDrawArrays(mode, first, count);
		glBindVertexArray(static_cast<GLuint>(previous));
		takeErrors("VertexBuffer::draw");
	}
}
