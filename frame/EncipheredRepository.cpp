#include "frame/EncipheredRepository.h"

#include "host/core/Log.h"

#include <cstring>

namespace Kestrion::CT
{
	EncipheredRepository::EncipheredRepository(std::string name, const Resource::Table& table)
		: m_name(std::move(name))
		, m_key(table.key)
	{
		for (const auto& entry : table.entries)
			m_resources.emplace(entry.name, entry.pieces);
	}

	bool EncipheredRepository::contains(std::string_view name) const { return m_resources.find(std::string(name)) != m_resources.end(); }

	std::vector<std::string> EncipheredRepository::names() const
	{
		std::vector<std::string> out;
		for (const auto& [name, pieces] : m_resources)
			out.push_back(name);
		return out;
	}

	std::optional<ByteBuffer> EncipheredRepository::query(std::string_view name) const
	{
		auto it = m_resources.find(std::string(name));
		if (it == m_resources.end())
			return std::nullopt;
		const auto& pieces = it->second;
		size_t total = 0;
		for (const auto& piece : pieces)
			total += piece.size();
		ByteBuffer joined(total);
		size_t offset = 0;
		for (const auto& piece : pieces)
		{
			if (piece.size())
				std::memcpy(joined.data() + offset, piece.data(), piece.size());
			offset += piece.size();
		}
		auto plain = Cryptography::MonoCypher::decrypt(joined.view(), m_key);
		if (!plain)
			Log::logLazy(Log::Error, "Core.Resource.Repository", [&] { return "Error during decryption of resource " + std::string(name) + " from repository " + this->name(); });
		return plain;
	}
}
