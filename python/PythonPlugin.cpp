#include "python/PythonPlugin.h"

#include "host/core/Log.h"

#include <dlfcn.h>

#include <memory>

extern "C"
{
	Kestrion::PluginBase* kestrionCreatePlugin() { return new Kestrion::PythonPlugin(); }
	const char* kestrionPluginId() { return Kestrion::PythonPlugin::id(); }
	extern const char* const kestrionPluginDescriptor;
	KESTRION_PLUGIN_DESCRIPTOR_SECTION const char* const kestrionPluginDescriptor = "__KESTRION_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=";
}

namespace
{
	Kestrion::PluginAutoRegistrationGuard g_kestrionPluginLoaderGuard(&Kestrion::PythonPlugin::id);

	/// Whether the process already runs a Python interpreter (an embedding application, or a
	/// Python process that imported the host): a second one must not be started.
	bool pythonAlreadyInitialised()
	{
		// The process handle only looks symbols up; closing it unloads nothing.
		std::unique_ptr<void, int (*)(void*)> process(dlopen(nullptr, RTLD_LAZY), &dlclose);
		if (!process)
			return false;
		using IsInitialised = int (*)();
		auto isInitialised = reinterpret_cast<IsInitialised>(dlsym(process.get(), "Py_IsInitialized"));
		return isInitialised && isInitialised() != 0;
	}
}

namespace Kestrion
{
	PythonPlugin::PythonPlugin() = default;
	PythonPlugin::~PythonPlugin() = default;

	const char* PythonPlugin::id() { return "Kestrion.Python"; }

	std::string PythonPlugin::author() const { return "Kestrion CT developers"; }

	std::string PythonPlugin::description() const { return "Enables Python bindings for the KestrionLib"; }

	int PythonPlugin::init()
	{
		if (pythonAlreadyInitialised())
		{
			Log::logLazy(Log::Trace, "Python", [] { return std::string("Not loading KestrionPython since interpreter is already initialized."); });
			return 2;
		}
		// Choosing and locating a Python library comes with the interpreter bridge; until then no
		// library is loaded, which is the "nothing located" outcome.
		return 3;
	}

	bool PythonPlugin::isInterpreterRunning() const { return m_interpreter != nullptr; }

	PythonInterpreter* PythonPlugin::interpreter() const { return m_interpreter; }
}
