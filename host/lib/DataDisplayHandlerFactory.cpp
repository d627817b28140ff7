#include "host/lib/DataDisplayHandlerFactory.h"

#include "host/core/Log.h"

namespace Kestrion
{
	DataDisplayHandlerFactory& DataDisplayHandlerFactory::get()
	{
		static DataDisplayHandlerFactory factory;
		return factory;
	}

	bool DataDisplayHandlerFactory::registerHandler(const std::string& id, Creator creator)
	{
		if (!creator || m_entries.find([&](const Entry& e) { return e.id == id; }))
		{
			Log::logLazy(Log::Warning, "DataDisplayHandlerFactory", [&] { return "Display handler not registered: " + id; });
			return false;
		}
		m_entries.add(Entry{id, std::move(creator)});
		return true;
	}

	DataDisplayHandler* DataDisplayHandlerFactory::create(const std::string& id) const
	{
		const Entry* e = m_entries.find([&](const Entry& e) { return e.id == id; });
		return e ? e->creator() : nullptr;
	}

	std::vector<std::string> DataDisplayHandlerFactory::handlerIds() const
	{
		std::vector<std::string> ids;
		for (const auto& item : m_entries.items())
			ids.push_back(item.value.id);
		return ids;
	}
}
