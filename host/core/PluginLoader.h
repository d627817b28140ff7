#pragma once
// Loads plug-in libraries from a folder and owns their plug-in objects.
//
// A shared library in the folder is a plug-in when it exports `kestrionCreatePlugin`; other
// libraries (the host's own, helpers) are passed over quietly. A plug-in library is refused, with
// one error naming the file, when its descriptor lacks the magic string, names another host
// version, repeats an identifier already loaded, or depends on an identifier that is not loaded;
// the other libraries still load. Plug-ins are initialised after their dependencies, and retired in
// reverse order: the plug-in object is deleted, every registration it made is dropped from the host
// registries, and only then is its library closed.
#include "host/core/Filesystem.h"
#include "host/core/PluginBase.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrion
{
	class PluginLoader
	{
	public:
		struct Plugin
		{
			std::string id;
			std::string descriptor;
			/// The library file; empty for plug-ins built into the host.
			std::string path;
			std::vector<std::string> dependencies;
			std::unique_ptr<PluginBase> object;
			int initResult = 0;
			void* handle = nullptr;
		};

		struct Refusal
		{
			std::string path;
			std::string message;
		};

		PluginLoader();
		~PluginLoader();
		PluginLoader(const PluginLoader&) = delete;
		PluginLoader& operator=(const PluginLoader&) = delete;

		/// A plug-in the host carries itself (its own libraries); initialised at once.
		void addBuiltIn(std::string id, std::unique_ptr<PluginBase> plugin);
		/// Loads every plug-in library of the folder (in file-name order); returns the number loaded.
		int loadFolder(const Filesystem::Path& folder);
		/// Loads the given library files as one batch, so that they may depend on each other.
		int loadLibraries(const std::vector<Filesystem::Path>& files);
		/// Retires every plug-in, the last initialised first.
		void unloadAll();

		/// Loaded plug-ins in initialisation order.
		const std::vector<Plugin>& plugins() const { return m_plugins; }
		const std::vector<Refusal>& refusals() const { return m_refusals; }
		PluginBase* plugin(std::string_view id) const;

		/// The host's loader: the first one created and still alive (null when none).
		static PluginLoader* active();
		/// The host's list of loaded plug-in objects, in initialisation order.
		static std::vector<PluginBase*> loadedPlugins();

	private:
		struct Candidate;
		std::unique_ptr<Candidate> open(const Filesystem::Path& file);
		void refuse(const Filesystem::Path& file, const std::string& reason);
		void initialise(Plugin& plugin);
		bool isLoaded(std::string_view id) const;

		std::vector<Plugin> m_plugins;
		std::vector<Refusal> m_refusals;
	};
}
