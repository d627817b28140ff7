#pragma once
// Creators of display handlers (how a kind of data is drawn in the views), by identifier.
#include "host/core/PluginNamedRegistry.h"

#include <functional>
#include <string>
#include <vector>

namespace Kestrion
{
	class DataDisplayHandler;

	class DataDisplayHandlerFactory
	{
	public:
		/// Returns a new handler owned by the caller.
		using Creator = std::function<DataDisplayHandler*()>;

		static DataDisplayHandlerFactory& get();

		/// Registers a creator; a second registration of an identifier is refused (false) and the
		/// first one stays.
		bool registerHandler(const std::string& id, Creator creator);
		/// A new handler of that identifier, or null.
		DataDisplayHandler* create(const std::string& id) const;
		std::vector<std::string> handlerIds() const { return m_creators.names(); }

	private:
		PluginNamedRegistry<Creator> m_creators{"display handlers", "DataDisplayHandlerFactory"};
	};
}
