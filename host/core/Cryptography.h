#pragma once
// Authenticated enciphering of resource blocks with XChaCha20-Poly1305 (libsodium).
// A block is the 24-byte nonce followed by the ciphertext and its 16-byte tag.
#include "host/core/ResourceBuffer.h"

#include <array>
#include <cstdint>
#include <optional>

namespace Kestrion::Cryptography::MonoCypher
{
	using Key = std::array<std::uint8_t, 32>;
	inline constexpr size_t nonceSize = 24;
	inline constexpr size_t tagSize = 16;

	/// The plain bytes of a block; empty when the block is too short, was enciphered with another
	/// key or was altered.
	std::optional<ByteBuffer> decrypt(ByteBufferView block, const Key& key);

	/// Enciphers with a nonce derived from the key and the contents, so that the same input always
	/// gives the same block (reproducible builds). Empty only when libsodium cannot start.
	std::optional<ByteBuffer> encrypt(ByteBufferView plain, const Key& key);
}
