#pragma once
// A resource repository whose blocks are compiled into the library enciphered (see
// host/core/ResourceTable.h). A resource may be stored in several pieces; a query joins them in
// order and deciphers the result. The repositories of the plug-ins differ only in name and table.
#include "host/core/Cryptography.h"
#include "host/core/Resource.h"
#include "host/core/ResourceTable.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace Kestrion::CT
{
	class EncipheredRepository : public Resource::Repository
	{
	public:
		EncipheredRepository(std::string name, const Resource::Table& table);

		std::string name() const override { return m_name; }
		bool contains(std::string_view name) const override;
		std::optional<ByteBuffer> query(std::string_view name) const override;

		/// Every resource name held, in no particular order.
		std::vector<std::string> names() const;

	private:
		std::string m_name;
		std::unordered_map<std::string, std::vector<ByteBufferView>> m_resources;
		Cryptography::MonoCypher::Key m_key;
	};
}
