#include "host/core/Compression.h"

#include <zstd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kestrion::Compression::zstd
{
	struct Context::Impl
	{
		ZSTD_DCtx* decompressor = ZSTD_createDCtx();
		ZSTD_CCtx* compressor = nullptr;
		~Impl()
		{
			ZSTD_freeDCtx(decompressor);
			ZSTD_freeCCtx(compressor);
		}
	};

	Context::Context()
		: m_impl(std::make_unique<Impl>())
	{
		if (!m_impl->decompressor)
			throw std::runtime_error("Could not create a Zstandard context");
	}

	Context::~Context() = default;

	ByteBuffer Context::decompress(ByteBufferView compressed)
	{
		// Streamed, so that a declared content size in a damaged header never decides an allocation.
		ZSTD_DCtx_reset(m_impl->decompressor, ZSTD_reset_session_only);
		ByteBuffer out;
		std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
		ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
		size_t pending = 0;
		for (;;)
		{
			ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
			pending = ZSTD_decompressStream(m_impl->decompressor, &o, &in);
			if (ZSTD_isError(pending))
				throw std::runtime_error(std::string("Zstandard decompression failed: ") + ZSTD_getErrorName(pending));
			size_t old = out.size();
			out.resize(old + o.pos);
			std::copy(chunk.data(), chunk.data() + o.pos, out.data() + old);
			// A full output chunk may leave more output in the context.
			if (in.pos == in.size && o.pos < o.size)
				break;
		}
		if (pending != 0)
			throw std::runtime_error("Zstandard decompression failed: the data ends inside a frame");
		return out;
	}

	ByteBuffer Context::compress(ByteBufferView plain, int level)
	{
		if (!m_impl->compressor && !(m_impl->compressor = ZSTD_createCCtx()))
			throw std::runtime_error("Could not create a Zstandard context");
		ByteBuffer out(ZSTD_compressBound(plain.size()));
		size_t n = ZSTD_compressCCtx(m_impl->compressor, out.data(), out.size(), plain.data(), plain.size(), level);
		if (ZSTD_isError(n))
			throw std::runtime_error(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(n));
		out.resize(n);
		return out;
	}
}
