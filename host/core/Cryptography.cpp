#include "host/core/Cryptography.h"

#include <sodium.h>

static_assert(Kestrion::Cryptography::MonoCypher::nonceSize == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(Kestrion::Cryptography::MonoCypher::tagSize == crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace Kestrion::Cryptography::MonoCypher
{
	std::optional<ByteBuffer> decrypt(ByteBufferView block, const Key& key)
	{
		if (sodium_init() < 0 || block.size() < nonceSize + tagSize)
			return std::nullopt;
		ByteBuffer plain(block.size() - nonceSize - tagSize);
		unsigned long long length = 0;
		if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &length, nullptr, block.data() + nonceSize, block.size() - nonceSize, nullptr, 0, block.data(), key.data()) != 0)
			return std::nullopt;
		plain.resize(length);
		return plain;
	}

	std::optional<ByteBuffer> encrypt(ByteBufferView plain, const Key& key)
	{
		if (sodium_init() < 0)
			return std::nullopt;
		ByteBuffer block(nonceSize + plain.size() + tagSize);
		crypto_generichash(block.data(), nonceSize, plain.data(), plain.size(), key.data(), key.size());
		unsigned long long length = 0;
		crypto_aead_xchacha20poly1305_ietf_encrypt(block.data() + nonceSize, &length, plain.data(), plain.size(), nullptr, 0, nullptr, block.data(), key.data());
		block.resize(nonceSize + length);
		return block;
	}
}
