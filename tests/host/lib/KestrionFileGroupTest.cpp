/*
 * The first test sends group membership through a file: stamping marks the data objects, the file
 * stores only those objects, and a new group with the same number collects its members again. The
 * second checks that progress reported to a nested object reaches its parent and that cancelling
 * the parent reaches the nested task.
 */
#include "host/lib/KestrionFile.h"
#include "host/lib/KestrionFileGroup.h"
#include "host/lib/NestedProgress.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <sstream>

namespace Kestrion
{
	namespace
	{
		std::unique_ptr<SharedImageSet> oneFrameSet(float value)
		{
			auto set = std::make_unique<SharedImageSet>();
			auto image = std::make_unique<TypedImage<float>>(4, 3);
			std::fill_n(image->data(), 12, value);
			set->add(std::move(image));
			return set;
		}

		TEST(KestrionFileGroup, MembersUsagesAndPropertiesSurviveTheFile)
		{
			auto a = oneFrameSet(1.0f), b = oneFrameSet(2.0f), other = oneFrameSet(3.0f), plain = oneFrameSet(4.0f);
			// Two groups with different numbers go into one file, so collecting must tell their
			// members apart.
			KestrionFileGroup group(1234), foreign(7);
			group.add(*a, 1);
			group.add(*b, 3);
			foreign.add(*other, 1);
			group.properties().addSubProperties("Config")->setParam("key", 5);
			// Stamping twice must not leave two memberships behind.
			group.stamp();
			group.stamp();
			foreign.stamp();

			std::stringstream file;
			// The members are written in another order than they were added, with an outsider and
			// a foreign member among them.
			ASSERT_TRUE(KestrionFile::write(file, {plain.get(), b.get(), other.get(), a.get()}));
			auto loaded = KestrionFile::read(file);
			ASSERT_EQ(loaded.size(), 4u);
			// These are plain pointers into the loaded list, which keeps ownership and must
			// outlive the group that collects them.
			std::vector<Data*> objects;
			for (const auto& d : loaded)
				objects.push_back(d.get());

			KestrionFileGroup back(1234);
			ASSERT_EQ(back.collect(objects), 2);
			// File order, with each member's usage.
			EXPECT_EQ(back.data(), (std::vector<Data*>{objects[1], objects[3]}));
			EXPECT_EQ(back.usage(objects[1]), 3);
			EXPECT_EQ(back.usage(objects[3]), 1);
			// A usage of 0 stands for an object that is not a member.
			EXPECT_EQ(back.usage(objects[0]), 0);
			int key = 0;
			// The group itself is never written, so its properties can only have travelled with
			// the stamped objects.
			ASSERT_NE(back.properties().subProperties("Config"), nullptr);
			EXPECT_TRUE(back.properties().subProperties("Config")->param("key", key));
			EXPECT_EQ(key, 5);
			EXPECT_EQ(KestrionFileGroup(99).collect(objects), 0);
		}

		TEST(NestedProgress, ShowsTasksThroughTheParentAndPassesItsCancellationOn)
		{
			struct Counting : Progress
			{
				int started = 0, advanced = 0, finished = 0;
				void taskStarted(const Task&) override { ++started; }
				void taskAdvanced(const Task&) override { ++advanced; }
				void taskFinished(const Task&) override { ++finished; }
			};
			Counting parent;
			NestedProgress nested(&parent);
			{
				// The inner block ends the task: its destructor reports the finish that is counted
				// afterwards.
				Progress::Task task(&nested, "inner", 3);
				task.setCurrentStep(1);
				EXPECT_FALSE(task.wasCancelled());
				// Cancelling between two steps shows that the task asks the parent again instead
				// of keeping its earlier answer.
				parent.cancel();
				task.setCurrentStep(2);
				EXPECT_TRUE(task.wasCancelled());
			}
			EXPECT_EQ(parent.started, 1);
			EXPECT_EQ(parent.advanced, 2);
			EXPECT_EQ(parent.finished, 1);
		}
	}
}
