#pragma once
// GL buffer objects.
//
// Buffer owns one buffer object with a default binding target (GL_ARRAY_BUFFER unless said
// otherwise). Uploads go through the direct-state-access entry points, so they do not change any
// binding. The template members (setSubData, VertexBuffer::setData) are defined in
// frame/sdk/GlBuffer.h, which callers of them include.
//
// VertexBuffer adds a list of attribute arrays laid out one after the other in the buffer:
// attribute i starts where attribute i - 1 ends and feeds vertex attribute location i.
#include "host/gl/Span.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kestrion::GL
{
	class Buffer
	{
	public:
		explicit Buffer(unsigned int target = 0x8892 /* GL_ARRAY_BUFFER */);
		virtual ~Buffer();
		Buffer(const Buffer&) = delete;
		Buffer& operator=(const Buffer&) = delete;

		unsigned int id() const { return m_id; }
		unsigned int target() const { return m_target; }
		/// Binds the buffer to its target.
		void bind() const;
		void unbind() const;

		/// (Re)allocates the buffer with `bytes` uninitialised bytes; false on a GL failure.
		bool allocateBuffer(std::size_t bytes, unsigned int usage = 0x88E4 /* GL_STATIC_DRAW */);
		std::size_t size() const { return m_size; }

		/// Writes `bytes` bytes at `offset`; `target` names the binding the data is meant for (the
		/// write itself does not bind). A range outside the allocation is refused and logged.
		bool glBufferSubDataImpl(unsigned int target, std::size_t offset, std::size_t bytes, const void* data);
		/// Reads `bytes` bytes at `offset` into `data`; false outside the allocation.
		bool getSubData(std::size_t offset, std::size_t bytes, void* data) const;

		/// Uploads the spans one after another from `offset`; empty spans are skipped and take no room.
		template <class... Ts>
		void setSubData(unsigned long offset, Utils::Span<Ts>... spans);

	private:
		unsigned int m_id = 0;
		unsigned int m_target = 0;
		std::size_t m_size = 0;
	};

	class VertexBuffer : public Buffer
	{
	public:
		struct VertexAttrib
		{
			std::int64_t count = 0;      ///< number of elements
			std::int32_t components = 0; ///< components per element
			std::uint32_t type = 0;      ///< GL component type (GL_FLOAT, GL_DOUBLE, ...)
			std::int64_t stride = 0;     ///< bytes per element
			bool normalized = false;     ///< integer components read as normalised values
			bool inUse = false;          ///< the array is not empty
		};

		VertexBuffer();
		~VertexBuffer() override;

		std::vector<VertexAttrib>& attributes() { return m_attributes; }
		const std::vector<VertexAttrib>& attributes() const { return m_attributes; }
		/// Byte offset of attribute `index` in the buffer (the sizes of the attributes before it).
		std::size_t attributeOffset(size_t index) const;

		/// Replaces the content by one array per attribute (see frame/sdk/GlBuffer.h).
		template <class... Ts>
		void setData(const std::vector<Ts>&... arrays);

		/// The buffer's vertex array object, its attribute pointers set from the attribute list
		/// (location i = attribute i, double components converted to float for the shader).
		unsigned int vertexArray();
		/// Draws `count` vertices (all of attribute 0 when negative) with the buffer's vertex array;
		/// the bound vertex array is restored.
		void draw(unsigned int mode, int first = 0, int count = -1);

	private:
		std::vector<VertexAttrib> m_attributes;
		unsigned int m_vertexArray = 0;
	};
}
