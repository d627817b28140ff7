// Host registries filled by plug-ins: unique names, applicability, and entries that leave with
// the plug-in that made them.
#include "host/core/LogCapture.h"
#include "host/core/PluginRegistrations.h"
#include "host/lib/DataDisplayHandlerFactory.h"
#include "host/lib/GlObjectFactory.h"
#include "host/lib/LinkPose.h"

#include <gtest/gtest.h>

namespace
{
	using namespace Kestrion;

	TEST(Registries, NamedEntriesKeepTheFirstRegistrationAndLeaveWithTheirPlugin)
	{
		auto& factory = GlObjectFactory::get();
		// The predicates decide whether an entry is offered for the current objects and data. The
		// creator can return null because this test lists entries and never creates one.
		auto never = [](const std::vector<GlObject*>&, const Data*) { return false; };
		auto always = [](const std::vector<GlObject*>&, const Data*) { return true; };
		auto none = [](const std::vector<GlObject*>&, Data*) -> GlObject* { return nullptr; };
		{
			// Registrations made while this scope lives are booked under its name, which is what
			// dropOwner later removes them by.
			PluginRegistrations::OwnerScope owner("Test.Registries");
			EXPECT_TRUE(factory.registerObject("Test.Never", none, never));
			EXPECT_TRUE(factory.registerObject("Test.Always", none, always));
			Log::Capture capture(Log::Trace);
			// The refused attempt brings the opposite predicate: had it replaced the first entry,
			// Test.Never would turn up among the applicable objects below.
			EXPECT_FALSE(factory.registerObject("Test.Never", none, always));
			EXPECT_EQ(capture.count("Already registered in GL objects: Test.Never"), 1u);
		}
		auto applicable = factory.applicableObjects({}, nullptr);
		EXPECT_EQ(std::count(applicable.begin(), applicable.end(), "Test.Always"), 1);
		EXPECT_EQ(std::count(applicable.begin(), applicable.end(), "Test.Never"), 0);

		PluginRegistrations::dropOwner("Test.Registries");
		auto names = factory.names();
		EXPECT_EQ(std::count(names.begin(), names.end(), "Test.Always"), 0);
		EXPECT_EQ(std::count(names.begin(), names.end(), "Test.Never"), 0);
	}

	TEST(Registries, DisplayHandlersAndPoseLinksAreFoundInRegistrationOrder)
	{
		PluginRegistrations::OwnerScope owner("Test.Registries2");
		EXPECT_FALSE(DataDisplayHandlerFactory::get().registerHandler("Test.Empty", nullptr));
		EXPECT_EQ(DataDisplayHandlerFactory::get().create("Test.Unknown"), nullptr);

		// A made-up address that is only compared; no handler may dereference it.
		const Data* marker = reinterpret_cast<const Data*>(0x10);
		// Both handlers accept the marker, so order alone decides. The first is left without a get
		// function, which makes an empty get the sign that it was chosen.
		LinkPose::LinkHandler first, second;
		first.applies = [&](const Data* d) { return d == marker; };
		second.applies = [](const Data*) { return true; };
		// Identity() is an Eigen expression; eval() makes the lambda return a real matrix.
		second.get = [](const Data*) { return Eigen::Matrix4d::Identity().eval(); };
		LinkPose::registerHandler(first);
		LinkPose::registerHandler(second);
		EXPECT_EQ(LinkPose::handlerFor(marker)->get, nullptr);
		EXPECT_NE(LinkPose::handlerFor(nullptr)->get, nullptr);
		// The first handler refers to the local marker, so it must be gone before the test
		// returns.
		PluginRegistrations::dropOwner("Test.Registries2");
		EXPECT_EQ(LinkPose::handlerFor(marker), nullptr);
	}
}
