#include "host/lib/DataComponentFactory.h"

#include "host/core/Log.h"
#include "host/core/PluginRegistrations.h"
#include "host/lib/DisplayOptions2d.h"

#include <algorithm>

namespace Kestrion
{
	DataComponentFactory& DataComponentFactory::get()
	{
		static DataComponentFactory instance;
		return instance;
	}

	DataComponentFactory::DataComponentFactory()
		: m_registryHandle(PluginRegistrations::addRegistry(
			  "data components", [this](const std::string& owner) { dropOwner(owner); }, [this](const std::string& owner) { return countOwner(owner); }))
	{
		// The host's own components that files hold, registered by no plug-in (owned by none, so
		// never dropped).
		m_creators["DisplayOptions2d"] = Entry{std::string(), [] { return std::make_unique<DisplayOptions2d>(); }};
	}

	DataComponentFactory::~DataComponentFactory() { PluginRegistrations::removeRegistry(m_registryHandle); }

	void DataComponentFactory::dropOwner(const std::string& owner)
	{
		std::lock_guard lock(m_mutex);
		if (std::erase_if(m_creators, [&](const auto& item) { return item.second.owner == owner; }))
			PluginRegistrations::noteChange();
	}

	size_t DataComponentFactory::countOwner(const std::string& owner) const
	{
		std::lock_guard lock(m_mutex);
		return size_t(std::count_if(m_creators.begin(), m_creators.end(), [&](const auto& item) { return item.second.owner == owner; }));
	}

	bool DataComponentFactory::registerComponent(const std::string& id, Creator creator)
	{
		if (id.empty() || !creator)
		{
			Log::log(Log::Warning, "DataComponentFactory", "Refused to register a data component without id or creator.");
			return false;
		}
		std::lock_guard lock(m_mutex);
		if (!m_creators.emplace(id, Entry{PluginRegistrations::currentOwner(), std::move(creator)}).second)
		{
			Log::log(Log::Warning, "DataComponentFactory", "Data component '" + id + "' is already registered.");
			return false;
		}
		PluginRegistrations::noteChange();
		return true;
	}

	bool DataComponentFactory::unregisterComponent(const std::string& id)
	{
		std::lock_guard lock(m_mutex);
		if (!m_creators.erase(id))
			return false;
		PluginRegistrations::noteChange();
		return true;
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
			creator = it->second.creator;
		}
		// The creator runs unlocked: it may consult the factory itself.
		return creator();
	}
}
