/*
 * Describes the settings to the user interface and converts the environment list. The constructor
 * sets types, labels, limits and hidden flags first and loads the stored values last, and the
 * destructor stores under the same settings name. The list lives in one text parameter, which the
 * two list methods convert through a temporary Properties entry. Detection probes the dynamic
 * loader and hands its result to the list setter.
 */
#include "python/PythonSettings.h"

#include "host/core/GlobalSettings.h"
#include "host/core/Log.h"
#include "host/core/StringUtils.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>

namespace Kestrion
{
	namespace
	{
		constexpr auto kTypeEnum = static_cast<PropertiesDetail::ParamType>(8);
		constexpr auto kTypeFile = static_cast<PropertiesDetail::ParamType>(10);
	}

	PythonSettings::PythonSettings()
	{
		consoleType.setType(kTypeEnum);
		consoleType.setAttribute("label", "Console");
		consoleType.setAttribute("values", "None, Standard, IPython");
		std::string keys;
		// Builds "0,1,2," and then drops the last comma; the keys must keep the order of the
		// labels in "values", so that 0 pairs with None and 2 with IPython.
		for (ConsoleType t : {None, Standard, IPython})
			keys += std::to_string(int(t)) + ",";
		keys.pop_back();
		consoleType.setAttribute("keys", keys);
		consoleStartupCommands.setAttribute("label", "Console Startup Commands");
		startupScript.setType(kTypeFile);
		startupScript.setAttribute("label", "Startup Script");
		startupScript.setAttribute("filter", "Python Script (*.py);;All Files (*)");
		dontModifySysPath.setAttribute("label", "Do not modify sys.path of embedded Python interpreter");
		dontModifySysPath.setAttribute("tooltip", "Enable this if you have issue with virtual environments.");
		environments.setAttribute("hidden", "true");
		lastInitializationCrashed.setAttribute("hidden", "true");
		startupScriptTimeLimit.setLabel("Startup Script Time Limit");
		startupScriptTimeLimit.setAttribute("suffix", " s");
		startupScriptTimeLimit.setAttribute("tooltip", "A start-up script still running after this many seconds is interrupted (KeyboardInterrupt), as by Ctrl-C; 0: no limit");
		startupScriptTimeLimit.setLimits(0, 86400);
		GlobalSettings::load(GlobalSettings::settingsName<PythonSettings>(), *this);
	}

	PythonSettings::~PythonSettings()
	{
		GlobalSettings::store(GlobalSettings::settingsName<PythonSettings>(), *this);
	}

	void PythonSettings::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		Configurable::configuration(properties);
		properties->setAttributes({{"label", "Python"}});
	}

	std::vector<std::string> PythonSettings::environmentsList() const
	{
		Properties p;
		p.setParam("e", environments.value());
		std::vector<std::string> list;
		p.param("e", list);
		return list;
	}

	void PythonSettings::setEnvironmentsList(const std::vector<std::string>& list)
	{
		Properties p;
		p.setParam("e", list);
		std::string text;
		// If the list cannot be read back as text, the previous environments stay as they are.
		if (p.param("e", text))
			environments.setValue(text);
	}

	void PythonSettings::autoDetectPythonEnvironments()
	{
		auto versions = String::split("3.10,3.11,3.12,3.13,3.14", ",");
		Container::naturalSort(versions);
		// Newest first, so 3.14 is probed before 3.13 and the front of the result is the newest
		// version found.
		std::reverse(versions.begin(), versions.end());
		std::vector<std::string> found;
		for (const auto& version : versions)
			for (const char* abi : {"m", ""})
				for (const char* suffix : {"", ".1"})
				{
					// For 3.14 this tries libpython3.14m.so, libpython3.14m.so.1, libpython3.14.so
					// and libpython3.14.so.1, in that order.
					const std::string name = "libpython" + version + abi + ".so" + suffix;
					void* handle = ::dlopen(name.c_str(), RTLD_LAZY);
					if (!handle)
						continue;
					link_map* map = nullptr;
					std::string path;
					// The path is copied while the library is open, because the link map belongs
					// to the loader and may go with dlclose.
					if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
						path = map->l_name;
					if (path.empty())
					{
						Log::logLazy(Log::Debug, "Python", [&] { return "Could not detect full path to " + name; });
						path = name;
					}
					found.push_back(path);
					::dlclose(handle);
				}
		setEnvironmentsList(found);
		// An environment already chosen is kept, even when detection did not find it.
		if (activeEnvironment.value().empty() && !found.empty())
			activeEnvironment.setValue(found.front());
	}
}
