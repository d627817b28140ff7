#pragma once
// Byte blocks handed around by the resource system: an owned buffer and a non-owning view.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Kestrion
{
	/// A pointer and a length; frees nothing, the bytes belong to someone else.
	class ByteBufferView
	{
	public:
		ByteBufferView() = default;
		ByteBufferView(const void* data, size_t size)
			: m_data(static_cast<const std::uint8_t*>(data))
			, m_size(size)
		{
		}
		~ByteBufferView() = default;

		const std::uint8_t* data() const { return m_data; }
		size_t size() const { return m_size; }
		std::string_view text() const { return {reinterpret_cast<const char*>(m_data), m_size}; }

	private:
		const std::uint8_t* m_data = nullptr;
		size_t m_size = 0;
	};

	/// An owned byte block.
	class ByteBuffer
	{
	public:
		ByteBuffer() = default;
		explicit ByteBuffer(size_t size)
			: m_bytes(size)
		{
		}
		explicit ByteBuffer(ByteBufferView view)
			: m_bytes(view.data(), view.data() + view.size())
		{
		}

		std::uint8_t* data() { return m_bytes.data(); }
		const std::uint8_t* data() const { return m_bytes.data(); }
		size_t size() const { return m_bytes.size(); }
		void resize(size_t size) { m_bytes.resize(size); }
		ByteBufferView view() const { return {m_bytes.data(), m_bytes.size()}; }
		std::string_view text() const { return view().text(); }

	private:
		std::vector<std::uint8_t> m_bytes;
	};
}
