#pragma once
// Template members of the GL buffer classes: multi-array uploads into buffers and vertex buffers.
#include "host/gl/Buffer.h"
#include "host/gl/FixedFunctionPipeline.h"

#include <Eigen/Core>

#include <cstdint>

namespace Kestrion::GL
{
	/// Component count and GL type of one vertex attribute element.
	template <class T>
	struct VertexElementTraits;
	template <>
	struct VertexElementTraits<float>
	{
		static constexpr std::int32_t components = 1;
		static constexpr std::uint32_t type = 0x1406; // GL_FLOAT
	};
	template <>
	struct VertexElementTraits<double>
	{
		static constexpr std::int32_t components = 1;
		static constexpr std::uint32_t type = 0x140A; // GL_DOUBLE
	};
	template <class S, int N>
	struct VertexElementTraits<Eigen::Matrix<S, N, 1>>
	{
		static constexpr std::int32_t components = N;
		static constexpr std::uint32_t type = VertexElementTraits<S>::type;
	};

	template <class... Ts>
	void Buffer::setSubData(unsigned long offset, Utils::Span<Ts>... spans)
	{
		auto upload = [&](auto span) {
			if (span.empty())
				return;
			glBufferSubDataImpl(m_target, offset, span.size_bytes(), span.data());
			offset += span.size_bytes();
		};
		(upload(spans), ...);
	}

	namespace detail
	{
		template <class T>
		VertexBuffer::VertexAttrib vertexAttrib(std::size_t count)
		{
			return {static_cast<std::int64_t>(count), VertexElementTraits<T>::components, VertexElementTraits<T>::type, static_cast<std::int64_t>(sizeof(T)), false, count != 0};
		}
	}

	template <class... Ts>
	void VertexBuffer::setData(const std::vector<Ts>&... arrays)
	{
		m_attributes.clear();
		allocateBuffer((std::size_t{0} + ... + (arrays.size() * sizeof(Ts))));
		setSubData(0, Utils::Span<const Ts>(arrays)...);
		(m_attributes.push_back(detail::vertexAttrib<Ts>(arrays.size())), ...);
	}

	template <class P, class S, class V>
	void FixedFunctionPipeline::VertexData<P, S, V>::assign(VertexBuffer& buffer) const
	{
		buffer.bind();
		buffer.attributes().clear();
		buffer.allocateBuffer(points.size_bytes() + scalars.size_bytes() + vectors.size_bytes());
		buffer.setSubData(0, points, scalars, vectors);
		buffer.attributes().push_back(detail::vertexAttrib<P>(points.size()));
		buffer.attributes().push_back(detail::vertexAttrib<S>(scalars.size()));
		buffer.attributes().push_back(detail::vertexAttrib<V>(vectors.size()));
	}
}
