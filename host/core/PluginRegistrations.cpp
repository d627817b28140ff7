/*
 * Keeps one process-wide table of registries together with the name of the current owner.
 * Registries join through addRegistry and stamp new entries with currentOwner, which an OwnerScope
 * sets; dropOwner and summary later call each registry back through its stored functions. The
 * mutex guards the table and the handle counter, while the owner string is read and written
 * without it.
 */
#include "host/core/PluginRegistrations.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace Kestrion::PluginRegistrations
{
	namespace
	{
		struct Registry
		{
			std::string name;
			std::function<void(const std::string&)> drop;
			std::function<size_t(const std::string&)> count;
		};

		struct State
		{
			std::mutex mutex;
			std::map<int, Registry> registries;
			int nextHandle = 1;
			std::string owner;
			std::atomic<unsigned long> changes{0};
		};

		State& state()
		{
			// Built on first use, so a registry that is itself a static object can register during
			// static initialisation.
			static State s;
			return s;
		}
	}

	namespace
	{
		/// Registries are called without the lock: dropping entries may register or unregister.
		std::map<int, Registry> snapshot()
		{
			std::lock_guard lock(state().mutex);
			return state().registries;
		}
	}

	const std::string& currentOwner() { return state().owner; }

	OwnerScope::OwnerScope(std::string owner)
		: m_previous(std::exchange(state().owner, std::move(owner)))
	{
	}

	OwnerScope::~OwnerScope() { state().owner = std::move(m_previous); }

	int addRegistry(std::string name, std::function<void(const std::string&)> dropOwner, std::function<size_t(const std::string&)> countOwner)
	{
		std::lock_guard lock(state().mutex);
		// Handles only grow and the map sorts by them, so registries are visited in the order they
		// were added.
		int handle = state().nextHandle++;
		state().registries.emplace(handle, Registry{std::move(name), std::move(dropOwner), std::move(countOwner)});
		return handle;
	}

	void removeRegistry(int handle)
	{
		std::lock_guard lock(state().mutex);
		state().registries.erase(handle);
	}

	void dropOwner(const std::string& owner)
	{
		// Entries made outside an OwnerScope carry the empty owner, so an empty name must drop
		// nothing.
		if (owner.empty())
			return;
		for (auto& [handle, registry] : snapshot())
			registry.drop(owner);
	}

	std::vector<std::pair<std::string, size_t>> summary(const std::string& owner)
	{
		std::vector<std::pair<std::string, size_t>> out;
		for (auto& [handle, registry] : snapshot())
			if (size_t n = registry.count(owner))
				out.emplace_back(registry.name, n);
		return out;
	}

	void noteChange() { ++state().changes; }
	unsigned long changeCount() { return state().changes.load(); }
}
