#pragma once
// The Python plug-in's own resources: the libpython locator script, compressed and enciphered into
// the library. The key is the build's resource key (a build setting) and sits in the library
// beside the data, so enciphering only keeps the script from being read or altered casually; the
// authenticated cipher makes an altered byte fail instead of running changed code. It is never
// used for anything secret.
//
// The repository is made for one locator run and queried directly; it is not registered with the
// host.
#include "host/core/Compression.h"
#include "host/core/Resource.h"
#include "host/core/ResourceTable.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kestrion
{
	class Repository_PythonPluginResources : public Resource::Repository
	{
	public:
		/// The resources compiled into the library.
		Repository_PythonPluginResources();
		/// Resources and key from another table (each entry in its pieces).
		explicit Repository_PythonPluginResources(const Resource::Table& table);
		~Repository_PythonPluginResources() override;

		std::string name() const override;
		bool contains(std::string_view name) const override;
		/// The resource deciphered and decompressed; nothing for an unknown name (silently) or for
		/// data that does not decipher or decompress (logged in "Core.Resource.Repository").
		std::optional<ByteBuffer> query(std::string_view name) const override;

	private:
		std::unordered_map<std::string, std::vector<ByteBufferView>> m_resources;
		mutable Compression::zstd::Context m_decompressor;
		std::array<std::uint8_t, 32> m_key{};
	};
}
