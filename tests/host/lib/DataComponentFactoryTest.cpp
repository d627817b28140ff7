/*
 * Exercises the factory that creates data components from a string id: registering, creating,
 * refusing duplicates, unregistering, and dropping what a retired plug-in had registered. A
 * minimal component takes the place of real ones. The tests work on the one shared factory, so
 * each removes the ids it added; an id left behind would make a later registration of it fail.
 */
#include "host/core/LogCapture.h"
#include "host/lib/DataComponentFactory.h"

#include <gtest/gtest.h>

using namespace Kestrion;

namespace
{
	// The component reports the same fixed id whatever name it is registered under, which lets the
	// tests below register it under several names.
	class Note : public DataComponent<Note>
	{
	public:
		std::string id() const override { return "Test.Note"; }
	};

	TEST(DataComponentFactory, CreatesRegisteredIdsAndForgetsUnregisteredOnes)
	{
		auto& factory = DataComponentFactory::get();
		ASSERT_TRUE(factory.registerComponent<Note>("Test.Note"));
		auto created = factory.create("Test.Note");
		ASSERT_TRUE(created);
		EXPECT_EQ(created->id(), "Test.Note");
		EXPECT_NE(dynamic_cast<Note*>(created.get()), nullptr);

		{
			Log::Capture capture;
			// This second creator would return null. The later create() succeeding therefore
			// proves that the refused registration did not replace the first.
			EXPECT_FALSE(factory.registerComponent("Test.Note", [] { return std::unique_ptr<DataComponentBase>(); }));
			EXPECT_EQ(capture.count("Data component 'Test.Note' is already registered."), 1u);
			EXPECT_FALSE(factory.registerComponent("", [] { return std::make_unique<Note>(); }));
		}
		EXPECT_TRUE(factory.create("Test.Note")); // the first creator stays

		// An unloaded plug-in leaves no creator behind.
		EXPECT_TRUE(factory.unregisterComponent("Test.Note"));
		EXPECT_FALSE(factory.isRegistered("Test.Note"));
		EXPECT_EQ(factory.create("Test.Note"), nullptr);
		EXPECT_FALSE(factory.unregisterComponent("Test.Note"));
	}
}

#include "host/core/PluginRegistrations.h"

namespace
{
	// A creator is code of the plug-in that registered it: retiring the plug-in drops it, while
	// registrations of the host itself stay.
	TEST(DataComponentFactory, RetiringAPluginDropsItsCreatorsOnly)
	{
		auto& factory = DataComponentFactory::get();
		ASSERT_TRUE(factory.registerComponent<Note>("Test.HostNote"));
		{
			// Registrations made while this scope lives are booked to the named plug-in. The
			// braces end it at once, and the host's component was registered before it, so it has
			// no such owner.
			PluginRegistrations::OwnerScope owner("Test.Plugin");
			ASSERT_TRUE(factory.registerComponent<Note>("Test.PluginNote"));
		}
		auto summary = PluginRegistrations::summary("Test.Plugin");
		// The summary counts registrations by kind, and exactly one data component may be booked
		// to the plug-in.
		EXPECT_NE(std::find(summary.begin(), summary.end(), std::pair<std::string, size_t>{"data components", 1}), summary.end());

		PluginRegistrations::dropOwner("Test.Plugin");
		EXPECT_FALSE(factory.isRegistered("Test.PluginNote"));
		EXPECT_EQ(factory.create("Test.PluginNote"), nullptr);
		EXPECT_TRUE(factory.isRegistered("Test.HostNote"));
		EXPECT_TRUE(factory.unregisterComponent("Test.HostNote"));
	}
}
