#include "host/core/PluginRegistrations.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace Kestrion::PluginRegistrations
{
	namespace
	{
		struct State
		{
			std::mutex mutex;
			std::map<int, std::function<void(const std::string&)>> registries;
			int nextHandle = 1;
			std::string owner;
			std::atomic<unsigned long> changes{0};
		};

		State& state()
		{
			static State s;
			return s;
		}
	}

	const std::string& currentOwner() { return state().owner; }

	OwnerScope::OwnerScope(std::string owner)
		: m_previous(std::exchange(state().owner, std::move(owner)))
	{
	}

	OwnerScope::~OwnerScope() { state().owner = std::move(m_previous); }

	int addRegistry(std::function<void(const std::string&)> dropOwner)
	{
		std::lock_guard lock(state().mutex);
		int handle = state().nextHandle++;
		state().registries.emplace(handle, std::move(dropOwner));
		return handle;
	}

	void removeRegistry(int handle)
	{
		std::lock_guard lock(state().mutex);
		state().registries.erase(handle);
	}

	void dropOwner(const std::string& owner)
	{
		if (owner.empty())
			return;
		std::map<int, std::function<void(const std::string&)>> registries;
		{
			std::lock_guard lock(state().mutex);
			registries = state().registries;
		}
		for (auto& [handle, drop] : registries)
			drop(owner);
	}

	void noteChange() { ++state().changes; }
	unsigned long changeCount() { return state().changes.load(); }
}
