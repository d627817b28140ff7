/*
 * Exercises a set of image frames whose component lists, timestamps, masks and selection must stay
 * with the right frame when frames come and go, and then the lists that hold such data. The
 * fixture gives each of five frames a Tag with the frame's number, while its first pixel holds
 * 10000 times that number. Comparing the two after a change shows where each frame and its list
 * came from. Every fixture test starts with a fresh set, since GoogleTest builds a new fixture
 * object for each.
 */
#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

using namespace Kestrion;

namespace
{
	/// A component recording the frame value it was attached for, so that moving lists can be traced.
	class Tag : public DataComponent<Tag>
	{
	public:
		explicit Tag(int value = 0)
			: value(value)
		{
		}
		std::string id() const override { return "Tag"; }
		bool operator==(const Tag& other) const { return value == other.value; }
		int value;
	};

	class SharedImageSetTest : public testing::Test
	{
	protected:
		void SetUp() override
		{
			set = TestSupport::makeSet(5, ImageDescriptor(PixelType::Float, 4, 3, 1));
			for (int i = 0; i < set->size(); ++i)
				set->mutableComponents(i).add(std::make_unique<Tag>(i));
		}
		/// Frame i's tag value and first pixel's frame number must agree: lists follow frames.
		void expectListsFollowFrames(const std::vector<int>& originalFrames)
		{
			// A failing ASSERT leaves only this helper and not the calling test; here it keeps the
			// loop from indexing past the expected frames.
			ASSERT_EQ(set->size(), static_cast<int>(originalFrames.size()));
			for (int i = 0; i < set->size(); ++i)
			{
				const Tag* tag = set->elementwiseComponents(i).get<Tag>();
				ASSERT_TRUE(tag) << i;
				EXPECT_EQ(tag->value, originalFrames[static_cast<size_t>(i)]) << i;
				EXPECT_EQ(set->mem(i)->valueAt(0), 10000.0 * originalFrames[static_cast<size_t>(i)]) << i;
			}
		}
		std::unique_ptr<SharedImageSet> set;
	};

	TEST_F(SharedImageSetTest, PerFrameComponentListsFollowAddAndRemove)
	{
		EXPECT_TRUE(set->hasElementwiseComponents());
		EXPECT_TRUE(set->remove(1));
		expectListsFollowFrames({0, 2, 3, 4});
		// After the removal, index 3 holds original frame 4. Its image is now in the set twice,
		// but the component list does not come with it, so the tag is added by hand before the
		// check.
		EXPECT_TRUE(set->insert(0, set->getShared(3)));
		EXPECT_EQ(set->elementwiseComponents(0).size(), 0u); // a new frame starts with an empty list
		set->mutableComponents(0).add(std::make_unique<Tag>(4));
		expectListsFollowFrames({4, 0, 2, 3, 4});
		// Five frames are left, so the valid indices are 0 to 4. Bad positions and null images are
		// refused with false, whereas asking for a component list out of range throws.
		EXPECT_FALSE(set->remove(5));
		EXPECT_FALSE(set->insert(7, set->getShared(0)));
		EXPECT_FALSE(set->add(std::shared_ptr<SharedImage>()));
		EXPECT_THROW(set->mutableComponents(5), std::out_of_range);
		set->clear();
		EXPECT_EQ(set->size(), 0);
		EXPECT_FALSE(set->hasElementwiseComponents());
	}

	TEST_F(SharedImageSetTest, RepresentativeFrameIsTheFirstSelected)
	{
		// Index -1 means the representative frame: the first selected one, or frame 0 as long as
		// nothing is selected. Other indices out of range give null, as does -1 on an empty set.
		EXPECT_EQ(set->getShared(-1), set->getShared(0));
		set->setSelection(Selection({3, 4}));
		EXPECT_EQ(set->getShared(-1), set->getShared(3));
		EXPECT_EQ(set->get(), set->get(3));
		EXPECT_EQ(set->getShared(5), nullptr);
		EXPECT_EQ(set->getShared(-2), nullptr);
		EXPECT_EQ(SharedImageSet().getShared(-1), nullptr);
	}

	TEST_F(SharedImageSetTest, SelectionFollowsRemovedAndInsertedFrames)
	{
		int selectionSignals = 0;
		set->signalSelectionChanged.connect([&] { ++selectionSignals; });
		set->setSelection(Selection({1, 3}));
		// Setting an equal selection again sends no signal, so the count stays at one.
		set->setSelection(Selection({1, 3}));
		EXPECT_EQ(selectionSignals, 1);
		// Frame 1 leaves the selection and frame 3 moves to index 2; the insertion at the front
		// then pushes it back to 3.
		set->remove(1);
		EXPECT_EQ(set->selection().indices(set->size()), (std::vector<int>{2}));
		set->insert(0, set->getShared(0));
		EXPECT_EQ(set->selection().indices(set->size()), (std::vector<int>{3}));
		EXPECT_EQ(set->get(-1)->descriptor(), set->get(3)->descriptor());
	}

	TEST_F(SharedImageSetTest, TimestampsAndEqualityOfFrames)
	{
		EXPECT_FALSE(set->hasTimestamps());
		for (int i = 0; i < set->size(); ++i)
			set->setTimestamp(i, 0.1 * i);
		EXPECT_TRUE(set->hasTimestamps());
		set->remove(0);
		// The stamps moved with their frames: 0.1 belonged to frame 1, which is now at index 0.
		EXPECT_DOUBLE_EQ(*set->timestamp(0), 0.1);
		// A single unstamped frame is enough to make the whole set count as unstamped.
		set->add(TestSupport::makeImage<float>(4, 3));
		EXPECT_FALSE(set->hasTimestamps());
		EXPECT_FALSE(SharedImageSet().hasTimestamps());

		// The pixels differ from frame to frame, so equality here concerns the descriptors;
		// changing one spacing breaks it.
		EXPECT_TRUE(set->allEqual());
		set->get(2)->setDescriptor([&] {
			ImageDescriptor d = set->get(2)->descriptor();
			d.spacing.x() = 0.5;
			return d;
		}());
		EXPECT_FALSE(set->allEqual());
	}

	TEST_F(SharedImageSetTest, CloneIsDeepAndKeepsEverything)
	{
		set->setSelection(Selection({2}));
		set->setModality(Data::Modality::Xray);
		set->properties().setParam("topDown", false);
		set->setTimestamp(4, 2.5);
		set->components().add(std::make_unique<Tag>(77));
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(4, 3, 1), 1);
		EXPECT_TRUE(set->setMask(2, mask));
		EXPECT_FALSE(set->setMask(5, mask));
		auto copy = set->clone();
		ASSERT_EQ(copy->size(), 5);
		EXPECT_NE(copy->get(0), set->get(0));
		EXPECT_EQ(copy->selection(), set->selection());
		EXPECT_EQ(copy->modality(), Data::Modality::Xray);
		// Starts with the opposite of the stored value, so that a lookup which wrote nothing would
		// be noticed.
		bool topDown = true;
		EXPECT_TRUE(copy->properties().param("topDown", topDown));
		EXPECT_FALSE(topDown);
		EXPECT_EQ(copy->timestamp(4), 2.5);
		EXPECT_EQ(copy->components().get<Tag>()->value, 77);
		EXPECT_EQ(copy->elementwiseComponents(3).get<Tag>()->value, 3);
		// The images are copied but the mask is shared: the clone holds the same mask object, so a
		// change to it would show in both sets.
		EXPECT_EQ(copy->mask(2), mask);
		EXPECT_EQ(copy->mask(1), nullptr);
		EXPECT_EQ(copy->mask(7), nullptr);
		TypedImage<float>::cast(set->mem(1))->at(0, 0) = -1;
		EXPECT_EQ(copy->mem(1)->valueAt(0), 10000.0);
	}

	TEST(Data, DeletionSignalCarriesTheObject)
	{
		auto set = std::make_unique<SharedImageSet>();
		const Data* seen = nullptr;
		set->signalDeleted.connect([&](const Data* d) { seen = d; });
		const Data* address = set.get();
		set.reset();
		// Only the addresses are compared, because the object no longer exists.
		EXPECT_EQ(seen, address);
	}

	TEST(DataList, ExtractFirstTakesTheFirstMatchAndKeepsTheRestInOrder)
	{
		/// Another kind of data, to stand between image sets.
		class Other : public Data
		{
		public:
			Kind kind() const override { return Kind::Tensor; }
		};
		OwningDataList list;
		auto* other = new Other;
		list.add(std::unique_ptr<Data>(other));
		auto* first = new SharedImageSet;
		list.add(std::unique_ptr<Data>(first));
		auto* second = new SharedImageSet;
		list.add(std::unique_ptr<Data>(second));

		// Both kind and type must match: the only Tensor entry is not a SharedImageSet, so nothing
		// is taken and the list keeps its three items.
		EXPECT_EQ(list.extractFirst<SharedImageSet>(Data::Kind::Tensor), nullptr);
		EXPECT_EQ(list.size(), 3);
		std::unique_ptr<SharedImageSet> taken = list.extractFirst<SharedImageSet>(Data::Kind::Any);
		EXPECT_EQ(taken.get(), first);
		ASSERT_EQ(list.size(), 2);
		EXPECT_EQ(list.get(0), other);
		EXPECT_EQ(list.get(1), second);
		// The returned pointer owns the object and is a temporary, so second is deleted at the end
		// of this statement and must not be used after it.
		EXPECT_EQ(list.extractFirst<Data>(Data::Kind::ImageSet).get(), second);

		// A plain DataList does not own its items: other still belongs to list and first to taken.
		// Extracting from it therefore returns a raw pointer and only shortens the view.
		DataList view{other, first};
		EXPECT_EQ(view.first<SharedImageSet>(), first);
		EXPECT_EQ(view.extractFirst<SharedImageSet>(), first);
		EXPECT_EQ(view.size(), 1);
		EXPECT_EQ(view.extractFirst<SharedImageSet>(), nullptr);
	}
}
