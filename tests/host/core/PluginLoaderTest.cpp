// Loading plug-in libraries from a folder: refusals, dependency order, and retiring.
#include "host/core/LogCapture.h"
#include "host/core/PluginHostLibrary.h"
#include "host/core/PluginLoader.h"
#include "host/core/PluginOwnedList.h"
#include "tests/support/CheckoutPaths.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
	using namespace Kestrion;

	// Loads a folder of small test libraries and checks which are refused, in what order the
	// others come up and what unloading takes away. The fixture adds the built-in Kestrion.ML
	// first, so it counts among the loaded plug-ins. Refusals are read from a log capture, which
	// has to exist before the load. Identifiers are returned in the loader's own order, so
	// comparing them checks the order of initialisation too.
	std::vector<std::string> loadedIds(const PluginLoader& loader)
	{
		std::vector<std::string> ids;
		for (const auto& p : loader.plugins())
			ids.push_back(p.id);
		return ids;
	}

	class PluginLoaderTest : public ::testing::Test
	{
	protected:
		void SetUp() override { loader.addBuiltIn("Kestrion.ML", std::make_unique<PluginHostLibrary>("Kestrion.ML", "machine learning")); }

		PluginLoader loader;
	};

	TEST_F(PluginLoaderTest, RefusesBadLibrariesWithOneMessageEachAndLoadsTheRest)
	{
		Log::Capture capture(Log::Trace);
		// The result counts the libraries this call loaded, Test.Good and Test.Dependent, and
		// leaves out the built-in one.
		EXPECT_EQ(loader.loadFolder(Kestrion::Test::testPluginFolder()), 2);
		// The dependent library sorts first but is initialised after what it depends on.
		EXPECT_EQ(loadedIds(loader), (std::vector<std::string>{"Kestrion.ML", "Test.Good", "Test.Dependent"}));
		EXPECT_EQ(loader.plugin("Test.Good")->description(), "Plug-in of the tests");

		const std::vector<std::string> expected = {
			"Refusing plug-in library libTestNoMagic.so: its descriptor lacks the plug-in magic string",
			"Refusing plug-in library libTestOldHost.so: it was built for host version 4.2.0, this host is 4.4.6",
			"Refusing plug-in library libTestMissingDependency.so: plug-in Test.Orphan depends on Test.Absent, which is not loaded",
		};
		auto errors = capture.entries("Core.Plugin", Log::Error);
		// Equal sizes, together with one hit for each expected message below, mean that no other
		// error was logged.
		ASSERT_EQ(errors.size(), expected.size());
		for (const auto& message : expected)
			EXPECT_EQ(capture.count(message), 1u) << message;
		ASSERT_EQ(loader.refusals().size(), expected.size());
	}

	TEST_F(PluginLoaderTest, LoadingTheSameIdentifierTwiceIsRefused)
	{
		loader.loadFolder(Kestrion::Test::testPluginFolder());
		// Started after the first load, so it holds just what the second attempt logs.
		Log::Capture capture(Log::Trace);
		EXPECT_EQ(loader.loadLibraries({Filesystem::Path(Kestrion::Test::testPluginFolder()) / "libTestGood.so"}), 0);
		EXPECT_EQ(capture.count("Refusing plug-in library libTestGood.so: a plug-in with the identifier Test.Good is already loaded"), 1u);
	}

	// Every registration a plug-in made goes before its library is closed; registrations of the
	// host itself stay.
	TEST_F(PluginLoaderTest, RetiringDropsThePluginsRegistrationsOnly)
	{
		PluginOwnedList<int> registry("numbers");
		// Added outside an owner scope, so this entry belongs to the host and has to survive the
		// unloading.
		registry.add(1);
		{
			// Ownership goes by identifier, so it can be claimed before the library is loaded. The
			// braces end the scope before loadFolder, which keeps later registrations from falling
			// under it.
			PluginRegistrations::OwnerScope owner("Test.Good");
			registry.add(2);
		}
		loader.loadFolder(Kestrion::Test::testPluginFolder());
		// Asked of the class, not of this loader: the built-in plug-in and the two from the folder
		// make 3.
		EXPECT_EQ(PluginLoader::loadedPlugins().size(), 3u);
		auto summary = PluginRegistrations::summary("Test.Good");
		EXPECT_NE(std::find(summary.begin(), summary.end(), std::pair<std::string, size_t>{"numbers", 1}), summary.end());
		// The test adds nothing to this list itself; the entry comes from loading the library.
		EXPECT_NE(std::find(summary.begin(), summary.end(), std::pair<std::string, size_t>{"algorithm factories", 1}), summary.end());
		loader.unloadAll();
		EXPECT_TRUE(loader.plugins().empty());
		EXPECT_TRUE(PluginRegistrations::summary("Test.Good").empty());
		// Checked with ASSERT because the next line reads the first item, which an empty list
		// would not have.
		ASSERT_EQ(registry.size(), 1u);
		EXPECT_EQ(registry.items()[0].value, 1);
		// The guard keeps its own list of identifiers, which has to forget the plug-in as well.
		auto ids = PluginAutoRegistrationGuard::loadedIds();
		EXPECT_EQ(std::count(ids.begin(), ids.end(), "Test.Good"), 0);
	}

	TEST(PluginDescriptor, FieldsAndMagic)
	{
		const std::string text = "__KESTRION_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.6|buildflags=GLIBCXX_DEBUG:_GLIBCXX_DEBUG|pluginversion=";
		EXPECT_TRUE(PluginDescriptor::hasMagic(text));
		// The magic string has to stand at the very start; finding it one character later is not
		// enough.
		EXPECT_FALSE(PluginDescriptor::hasMagic("x" + text));
		EXPECT_EQ(PluginDescriptor::field(text, "hostversion"), "4.4.6");
		// A value runs to the next bar, so the colon inside it is kept.
		EXPECT_EQ(PluginDescriptor::field(text, "buildflags"), "GLIBCXX_DEBUG:_GLIBCXX_DEBUG");
		EXPECT_EQ(PluginDescriptor::field(text, "pluginversion"), "");
	}
}
