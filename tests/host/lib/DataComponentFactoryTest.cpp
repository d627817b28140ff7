#include "host/core/LogCapture.h"
#include "host/lib/DataComponentFactory.h"

#include <gtest/gtest.h>

using namespace Kestrion;

namespace
{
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
