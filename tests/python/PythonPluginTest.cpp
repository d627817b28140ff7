// The Python plug-in as other plug-ins see it: identity, descriptor and the borrowing interface.
#include "host/core/PluginLoader.h"
#include "host/core/PluginManager.h"
#include "python/PythonPlugin.h"
#include "tests/python/PythonTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{
	using namespace Kestrion;

	TEST(PythonPlugin, EntryPointsAndDescription)
	{
		void* self = dlopen(nullptr, RTLD_LAZY);
		auto id = reinterpret_cast<const char* (*)()>(dlsym(self, "kestrionPluginId"));
		auto descriptor = static_cast<const char* const*>(dlsym(self, "kestrionPluginDescriptor"));
		auto create = reinterpret_cast<PluginBase* (*)()>(dlsym(self, "kestrionCreatePlugin"));
		ASSERT_TRUE(id && descriptor && create);
		EXPECT_STREQ(id(), "Kestrion.Python");
		EXPECT_STREQ(*descriptor, "__KESTRION_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=");
		std::unique_ptr<PluginBase> plugin(create());
		EXPECT_EQ(plugin->description(), "Enables Python bindings for the KestrionLib");
		EXPECT_TRUE(plugin->dependencies().empty());
		dlclose(self);
	}

	// Borrowers find the plug-in by a dynamic type test on the host's list of loaded plug-ins.
	TEST(PythonPlugin, FoundByTypeAndLendsNothingWithoutAnInterpreter)
	{
		// An environment that does not exist: start-up stops before loading anything.
		Kestrion::Test::ScopedEnv venv("VIRTUAL_ENV", "/nonexistent/kestrion/venv");
		PluginLoader loader;
		loader.addBuiltIn("Kestrion.Python", std::make_unique<PythonPlugin>());
		PythonPlugin* python = nullptr;
		for (const auto& record : PluginManager::get())
			if (record.state == 3 && (python = dynamic_cast<PythonPlugin*>(record.plugin)))
				break;
		ASSERT_NE(python, nullptr);
		EXPECT_FALSE(python->isInterpreterRunning());
		EXPECT_EQ(python->interpreter(), nullptr);
		EXPECT_EQ(loader.plugins().front().initResult, 2);
	}
}
