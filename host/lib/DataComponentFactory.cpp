#include "host/lib/DataComponentFactory.h"

#include "host/core/Log.h"

namespace Kestrion
{
	DataComponentFactory& DataComponentFactory::get()
	{
		static DataComponentFactory instance;
		return instance;
	}

	bool DataComponentFactory::registerComponent(const std::string& id, Creator creator)
	{
		if (id.empty() || !creator)
		{
			Log::log(Log::Warning, "DataComponentFactory", "Refused to register a data component without id or creator.");
			return false;
		}
		std::lock_guard lock(m_mutex);
		if (!m_creators.emplace(id, std::move(creator)).second)
		{
			Log::log(Log::Warning, "DataComponentFactory", "Data component '" + id + "' is already registered.");
			return false;
		}
		return true;
	}

	bool DataComponentFactory::unregisterComponent(const std::string& id)
	{
		std::lock_guard lock(m_mutex);
		return m_creators.erase(id) > 0;
	}

	bool DataComponentFactory::isRegistered(const std::string& id) const
	{
		std::lock_guard lock(m_mutex);
		return m_creators.contains(id);
	}

	std::vector<std::string> DataComponentFactory::ids() const
	{
		std::lock_guard lock(m_mutex);
		std::vector<std::string> out;
		for (auto& [id, creator] : m_creators)
			out.push_back(id);
		return out;
	}

	std::unique_ptr<DataComponentBase> DataComponentFactory::create(const std::string& id) const
	{
		Creator creator;
		{
			std::lock_guard lock(m_mutex);
			auto it = m_creators.find(id);
			if (it == m_creators.end())
				return nullptr;
			creator = it->second;
		}
		// The creator runs unlocked: it may consult the factory itself.
		return creator();
	}
}
