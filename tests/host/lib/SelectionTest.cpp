/*
 * Checks which indices a selection yields, both when it is empty and in each of its forms. A
 * caller passes the number of items and a policy; the policy matters only while nothing is
 * selected. Tables of cases run the same queries over every row, and the later tests cover refused
 * input, copies and equality.
 */
#include "host/lib/Selection.h"

#include <gtest/gtest.h>

using namespace Kestrion;

namespace
{
	TEST(Selection, EmptySelectionAnswersByPolicy)
	{
		const Selection none;
		EXPECT_TRUE(none.isNone());
		EXPECT_EQ(none.size(), 0);
		EXPECT_EQ(none.first(), -1);
		EXPECT_EQ(none.last(), -1);
		struct Row
		{
			int policy;
			std::vector<int> selected;
		};
		// With four items, none selected means no index, index 0 or all of 0 to 3, depending on
		// the policy. Index -1 is never selected, not even when none stands for all.
		for (const Row& r : {Row{Selection::NoneSelectsNothing, {}}, Row{Selection::NoneSelectsFirst, {0}}, Row{Selection::NoneSelectsAll, {0, 1, 2, 3}}})
		{
			EXPECT_EQ(none.indices(4, r.policy), r.selected) << r.policy;
			for (int i = 0; i < 4; ++i)
				EXPECT_EQ(none.isSelected(i, r.policy), std::find(r.selected.begin(), r.selected.end(), i) != r.selected.end());
			EXPECT_FALSE(none.isSelected(-1, r.policy));
		}
	}

	TEST(Selection, FormsSelectTheirIndicesWhateverThePolicy)
	{
		struct Row
		{
			const char* what;
			Selection selection;
			std::vector<int> expected; // below 10
			// These do not know the limit of 10: the range 8 to 12 reports last 11 and size 4,
			// though only 8 and 9 are left below 10.
			int first, last, size;
		};
		const Row rows[] = {
			{"single", [] { Selection s; s.setSingle(3); return s; }(), {3}, 3, 3, 1},
			{"range with step", Selection::fromRange(1, 8, 3), {1, 4, 7}, 1, 7, 3},
			{"range past n", Selection::fromRange(8, 12), {8, 9}, 8, 11, 4},
			{"all", Selection::fromAll(3), {0, 1, 2}, 0, 2, 3},
			{"irregular, unsorted with duplicates and negatives", Selection({5, 2, -4, 5, 2}), {2, 5}, 2, 5, 2},
		};
		for (const Row& r : rows)
		{
			for (int policy : {0, 1, 2})
				EXPECT_EQ(r.selection.indices(10, policy), r.expected) << r.what;
			EXPECT_EQ(r.selection.first(), r.first) << r.what;
			EXPECT_EQ(r.selection.last(), r.last) << r.what;
			EXPECT_EQ(r.selection.size(), r.size) << r.what;
		}
	}

	TEST(Selection, RefusesBadRangesAndClearsOnEmptyOnes)
	{
		Selection s = Selection::fromRange(0, 4);
		// A negative start or a step of zero is refused and leaves the old range of four in place.
		// An empty range such as 5 to 5 is accepted and clears the selection.
		EXPECT_FALSE(s.setRange(-1, 3));
		EXPECT_FALSE(s.setRange(0, 3, 0));
		EXPECT_EQ(s.size(), 4);
		EXPECT_TRUE(s.setRange(5, 5));
		EXPECT_TRUE(s.isNone());
		// Negative indices are dropped, not stored, so a selection made only of them is none.
		s.setSingle(-2);
		EXPECT_TRUE(s.isNone());
		s.setIndices({-1, -3});
		EXPECT_TRUE(s.isNone());
	}

	TEST(Selection, CopiesAndMovesKeepFormAndContents)
	{
		const Selection regular = Selection::fromRange(2, 9, 2);
		Selection copy(regular);
		EXPECT_TRUE(std::holds_alternative<Selection::Regular>(copy.form()));
		EXPECT_EQ(copy.form(), regular.form());
		Selection irregular({1, 6});
		Selection moved(std::move(irregular));
		EXPECT_EQ(std::get<Selection::Irregular>(moved.form()).indices, (std::vector<int>{1, 6}));
		// Equality compares the selected indices, not the form.
		EXPECT_EQ(Selection::fromRange(0, 3), Selection({0, 1, 2}));
		EXPECT_NE(Selection::fromRange(0, 3), Selection({0, 2}));
		EXPECT_EQ(Selection(), Selection(std::vector<int>{}));
	}
}
