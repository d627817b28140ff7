#include "python/PythonPluginResources.h"

#include "host/core/Cryptography.h"
#include "host/core/Log.h"

#include <cstring>
#include <stdexcept>

const Kestrion::Resource::Table& kestrionResources_PythonPluginResources();

namespace Kestrion
{
	Repository_PythonPluginResources::Repository_PythonPluginResources()
		: Repository_PythonPluginResources(kestrionResources_PythonPluginResources())
	{
	}

	Repository_PythonPluginResources::Repository_PythonPluginResources(const Resource::Table& table)
		: m_key(table.key)
	{
		for (const auto& entry : table.entries)
			m_resources[entry.name] = entry.pieces;
	}

	Repository_PythonPluginResources::~Repository_PythonPluginResources() = default;

	std::string Repository_PythonPluginResources::name() const { return "PythonPluginResources"; }

	bool Repository_PythonPluginResources::contains(std::string_view name) const { return m_resources.find(std::string(name)) != m_resources.end(); }

	std::optional<ByteBuffer> Repository_PythonPluginResources::query(std::string_view name) const
	{
		auto it = m_resources.find(std::string(name));
		if (it == m_resources.end())
			return std::nullopt;
		size_t total = 0;
		for (const auto& piece : it->second)
			total += piece.size();
		ByteBuffer joined(total);
		size_t offset = 0;
		for (const auto& piece : it->second)
		{
			if (piece.size())
				std::memcpy(joined.data() + offset, piece.data(), piece.size());
			offset += piece.size();
		}
		auto fail = [&] {
			Log::logLazy(Log::Error, "Core.Resource.Repository",
						 [&] { return "Error during decryption of resource " + std::string(name) + " from repository " + this->name(); });
			return std::nullopt;
		};
		auto plain = Cryptography::MonoCypher::decrypt(joined.view(), m_key);
		if (!plain)
			return fail();
		try
		{
			return m_decompressor.decompress(plain->view());
		}
		catch (const std::runtime_error&)
		{
			// Deciphered but not a Zstandard frame: stored wrongly, reported like a failed decryption.
			return fail();
		}
	}
}
