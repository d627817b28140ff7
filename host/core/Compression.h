#pragma once
// Zstandard compression of byte blocks.
#include "host/core/ResourceBuffer.h"

#include <memory>

namespace Kestrion::Compression::zstd
{
	/// A reusable (de)compression context; one thread at a time.
	class Context
	{
	public:
		Context();
		~Context();
		Context(const Context&) = delete;
		Context& operator=(const Context&) = delete;

		/// The bytes of one or more complete frames. Throws std::runtime_error for data that is not
		/// a complete Zstandard frame.
		ByteBuffer decompress(ByteBufferView compressed);
		ByteBuffer compress(ByteBufferView plain, int level = 19);

	private:
		struct Impl;
		std::unique_ptr<Impl> m_impl;
	};
}
