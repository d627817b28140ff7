/*
 * Turns shared libraries into initialised plug-ins and takes them down again. loadFolder collects
 * the .so files for loadLibraries, which checks each through open() and then initialises the
 * accepted ones as their dependencies become loaded. m_plugins lists the initialised plug-ins in
 * that order, and unloadAll walks it backwards. Refused libraries leave a message in m_refusals. A
 * plug-in object is destroyed before its library is closed, because its destructor is code in that
 * library.
 */
#include "host/core/PluginLoader.h"

#include "host/core/Log.h"
#include "host/core/PluginRegistrations.h"

#include <dlfcn.h>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace Kestrion
{
	namespace
	{
		constexpr std::string_view kCategory = "Core.Plugin";
		PluginLoader* g_active = nullptr;

		// Accepts null because addBuiltIn sets no handle, yet unloadAll passes every entry through
		// here.
		void closeLibrary(void* handle)
		{
			if (handle)
				dlclose(handle);
		}
	}

	// A library that passed the checks in open() and has its plug-in object, but is not yet
	// initialised. Whoever drops one must reset the object first and then close the handle.
	struct PluginLoader::Candidate
	{
		Plugin plugin;
		std::string fileName;
	};

	PluginLoader::PluginLoader()
	{
		// The first loader becomes the active one; a loader made while it lives does not replace
		// it.
		if (!g_active)
			g_active = this;
	}

	PluginLoader::~PluginLoader()
	{
		// Comes before g_active is cleared, so plug-in destructors can still reach the active
		// loader.
		unloadAll();
		if (g_active == this)
			g_active = nullptr;
	}

	PluginLoader* PluginLoader::active() { return g_active; }

	std::vector<PluginBase*> PluginLoader::loadedPlugins()
	{
		std::vector<PluginBase*> out;
		if (g_active)
			for (auto& p : g_active->m_plugins)
				out.push_back(p.object.get());
		return out;
	}

	PluginBase* PluginLoader::plugin(std::string_view id) const
	{
		for (auto& p : m_plugins)
			if (p.id == id)
				return p.object.get();
		return nullptr;
	}

	bool PluginLoader::isLoaded(std::string_view id) const { return plugin(id) != nullptr; }

	void PluginLoader::refuse(const Filesystem::Path& file, const std::string& reason)
	{
		std::string message = "Refusing plug-in library " + file.fileName() + ": " + reason;
		Log::logLazy(Log::Error, kCategory, [&] { return message; });
		// Recorded even when the log threshold or filter drops the message.
		m_refusals.push_back({file.string(), message});
	}

	void PluginLoader::initialise(Plugin& plugin)
	{
		// The scope spans init(), under the same identifier that unloadAll later passes to
		// dropOwner.
		PluginRegistrations::OwnerScope owner(plugin.id);
		// The plug-in is not in m_plugins yet, so isLoaded() is still false for it during its own
		// init(). The result is stored and logged; both callers add the plug-in whatever it is.
		plugin.initResult = plugin.object->init();
		Log::logLazy(Log::Info, kCategory, [&] { return "Initialised plug-in " + plugin.id + " (init returned " + std::to_string(plugin.initResult) + ")"; });
	}

	void PluginLoader::addBuiltIn(std::string id, std::unique_ptr<PluginBase> object)
	{
		Plugin plugin;
		plugin.id = std::move(id);
		// Read before the next line moves the object away.
		plugin.dependencies = object->dependencies();
		plugin.object = std::move(object);
		initialise(plugin);
		m_plugins.push_back(std::move(plugin));
	}

	std::unique_ptr<PluginLoader::Candidate> PluginLoader::open(const Filesystem::Path& file)
	{
		// RTLD_NOW makes unresolved symbols fail here instead of at a later call, and RTLD_LOCAL
		// keeps one plug-in's symbols from serving libraries opened afterwards.
		void* handle = dlopen(file.string().c_str(), RTLD_NOW | RTLD_LOCAL);
		if (!handle)
		{
			const char* error = dlerror();
			refuse(file, std::string("it cannot be loaded: ") + (error ? error : "unknown error"));
			return nullptr;
		}
		auto create = reinterpret_cast<KestrionCreatePluginFunction>(dlsym(handle, "kestrionCreatePlugin"));
		// Such a library is passed over with a debug message and does not count as refused.
		if (!create)
		{
			Log::logLazy(Log::Debug, kCategory, [&] { return "Skipping " + file.fileName() + ": not a plug-in library"; });
			closeLibrary(handle);
			return nullptr;
		}
		auto fail = [&](const std::string& reason) {
			refuse(file, reason);
			closeLibrary(handle);
			return nullptr;
		};
		// The exported symbol is itself a pointer, so dlsym gives the address of that pointer, and
		// both levels are checked before the text is read.
		auto descriptorSymbol = static_cast<const char* const*>(dlsym(handle, "kestrionPluginDescriptor"));
		auto idFunction = reinterpret_cast<KestrionPluginIdFunction>(dlsym(handle, "kestrionPluginId"));
		if (!descriptorSymbol || !*descriptorSymbol || !idFunction || !idFunction())
			return fail("it exports no plug-in descriptor or identifier");
		std::string descriptor = *descriptorSymbol;
		if (!PluginDescriptor::hasMagic(descriptor))
			return fail("its descriptor lacks the plug-in magic string");
		std::string version = PluginDescriptor::field(descriptor, "hostversion");
		if (version != PluginDescriptor::hostVersion)
			return fail("it was built for host version " + (version.empty() ? std::string("(none)") : version) + ", this host is " + std::string(PluginDescriptor::hostVersion));
		// Copied into a string, as the text may lie in the library that fail() closes.
		std::string id = idFunction();
		if (isLoaded(id))
			return fail("a plug-in with the identifier " + id + " is already loaded");

		auto candidate = std::make_unique<Candidate>();
		candidate->fileName = file.fileName();
		candidate->plugin.id = id;
		candidate->plugin.descriptor = descriptor;
		candidate->plugin.path = file.string();
		candidate->plugin.handle = handle;
		try
		{
			candidate->plugin.object.reset(create());
		}
		catch (const std::exception& e)
		{
			return fail(std::string("its plug-in object could not be created: ") + e.what());
		}
		if (!candidate->plugin.object)
			return fail("it created no plug-in object");
		candidate->plugin.dependencies = candidate->plugin.object->dependencies();
		return candidate;
	}

	int PluginLoader::loadFolder(const Filesystem::Path& folder)
	{
		std::error_code ec;
		std::vector<Filesystem::Path> files;
		for (const auto& entry : std::filesystem::directory_iterator(folder.std(), ec))
		{
			// The size test passes over a file named just ".so".
			auto name = entry.path().filename().string();
			if (entry.is_regular_file(ec) && name.size() > 3 && name.ends_with(".so"))
				files.emplace_back(entry.path());
		}
		if (ec)
		{
			Log::logLazy(Log::Error, kCategory, [&] { return "Cannot read the plug-in folder " + folder.string() + ": " + ec.message(); });
			return 0;
		}
		// Directory order is unspecified; sorting makes the load order repeatable and decides
		// which of two libraries with the same identifier is kept.
		std::sort(files.begin(), files.end());
		return loadLibraries(files);
	}

	int PluginLoader::loadLibraries(const std::vector<Filesystem::Path>& files)
	{
		std::vector<std::unique_ptr<Candidate>> pending;
		for (const auto& file : files)
		{
			auto candidate = open(file);
			if (!candidate)
				continue;
			// open() compares only with m_plugins, and the candidates of this call are not there
			// yet. The earlier file wins.
			bool duplicate = std::any_of(pending.begin(), pending.end(), [&](auto& c) { return c->plugin.id == candidate->plugin.id; });
			if (duplicate)
			{
				refuse(file, "a plug-in with the identifier " + candidate->plugin.id + " is already loaded");
				candidate->plugin.object.reset();
				closeLibrary(candidate->plugin.handle);
				continue;
			}
			pending.push_back(std::move(candidate));
		}

		// Initialise whatever has all its dependencies loaded until nothing moves; what remains
		// depends on an absent identifier (or on a refused plug-in, or on itself through a cycle).
		int loaded = 0;
		// If A needs B and comes first, the first pass skips A and loads B, and the second loads
		// A. In the order B, A one pass loads both, since isLoaded() sees B at once. A pass that
		// loads nothing ends the loop.
		for (bool progress = true; progress;)
		{
			progress = false;
			for (auto it = pending.begin(); it != pending.end();)
			{
				auto& deps = (*it)->plugin.dependencies;
				if (std::all_of(deps.begin(), deps.end(), [&](auto& d) { return isLoaded(d); }))
				{
					initialise((*it)->plugin);
					m_plugins.push_back(std::move((*it)->plugin));
					// erase() returns the next candidate, so the iterator is advanced only in the
					// other branch.
					it = pending.erase(it);
					progress = true;
					++loaded;
				}
				else
					++it;
			}
		}
		for (auto& candidate : pending)
		{
			auto& deps = candidate->plugin.dependencies;
			// Always finds one: the last pass loaded nothing and left each remaining candidate
			// with an unloaded dependency, so dereferencing the result is valid.
			auto missing = std::find_if(deps.begin(), deps.end(), [&](auto& d) { return !isLoaded(d); });
			refuse(candidate->plugin.path, "plug-in " + candidate->plugin.id + " depends on " + *missing + ", which is not loaded");
			candidate->plugin.object.reset();
			closeLibrary(candidate->plugin.handle);
		}
		return loaded;
	}

	void PluginLoader::unloadAll()
	{
		while (!m_plugins.empty())
		{
			// Taken from the back, so plug-ins from loadLibraries go before those they depend on.
			// Each leaves the list before its destructor runs and is no longer found by plugin().
			Plugin plugin = std::move(m_plugins.back());
			m_plugins.pop_back();
			plugin.object.reset();
			// Runs while the library is still open, so code or data that registrations refer to is
			// still mapped.
			PluginRegistrations::dropOwner(plugin.id);
			closeLibrary(plugin.handle);
		}
	}
}
