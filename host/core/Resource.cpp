/*
 * Keeps a process-wide list of repository pointers behind one mutex and sends "Repository/Name"
 * requests to the matching one. The lookup holds the lock, but the repository itself is asked
 * after the lock is released, so it must stay alive while requests to it may be running.
 */
#include "host/core/Resource.h"

#include "host/core/Log.h"
#include "host/core/PluginRegistrations.h"

#include <algorithm>
#include <mutex>

namespace Kestrion::Resource
{
	namespace
	{
		struct State
		{
			std::mutex mutex;
			std::vector<Repository*> repositories;
		};

		State& state()
		{
			static State s;
			return s;
		}

		struct Route
		{
			const Repository* repository = nullptr;
			std::string_view name;
		};

		// "a/b/c" gives repository "a" and name "b/c". The name is a view into path and must not
		// outlive it.
		Route route(std::string_view path)
		{
			auto slash = path.find('/');
			if (slash == std::string_view::npos)
				return {};
			return {repository(path.substr(0, slash)), path.substr(slash + 1)};
		}
	}

	// Removal only compares pointers. Calling name() here would not work, as the derived object is
	// already destroyed.
	Repository::~Repository() { removeRepository(this); }

	void addRepository(Repository* repo)
	{
		if (!repo)
			return;
		std::lock_guard lock(state().mutex);
		auto& list = state().repositories;
		if (std::find(list.begin(), list.end(), repo) == list.end())
		{
			list.push_back(repo);
			PluginRegistrations::noteChange();
		}
	}

	void removeRepository(Repository* repo)
	{
		std::lock_guard lock(state().mutex);
		if (std::erase(state().repositories, repo))
			PluginRegistrations::noteChange();
	}

	std::vector<std::string> repositoryNames()
	{
		std::lock_guard lock(state().mutex);
		std::vector<std::string> names;
		for (auto* r : state().repositories)
			names.push_back(r->name());
		return names;
	}

	const Repository* repository(std::string_view name)
	{
		std::lock_guard lock(state().mutex);
		// name() runs with the mutex held, so an override must not call back into this registry.
		for (auto* r : state().repositories)
			if (r->name() == name)
				return r;
		return nullptr;
	}

	std::optional<ByteBuffer> query(std::string_view path)
	{
		Route r = route(path);
		if (!r.repository || !r.repository->contains(r.name))
		{
			Log::logLazy(Log::Error, "Core.Resource", [&] { return "Resource not found: " + std::string(path); });
			return std::nullopt;
		}
		return r.repository->query(r.name);
	}

	bool contains(std::string_view path)
	{
		Route r = route(path);
		return r.repository && r.repository->contains(r.name);
	}
}
