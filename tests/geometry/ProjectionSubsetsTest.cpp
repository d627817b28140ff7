/*
 * Checks how projection frames are split into subsets, in an evenly spread order and in a random
 * one. Fixed examples pin the exact orthogonal order, and isPartition() checks the subset count,
 * the sizes and that no frame repeats over many combinations of frame count and subset size. The
 * random split has no fixed expected order, so its tests rely on that check and on comparing
 * seeds.
 */
#include "geometry/ProjectionSubsets.h"

#include <gtest/gtest.h>

#include <set>

using namespace Kestrion::CT;
using Subsets = std::vector<std::vector<int>>;

namespace
{
	/// Every frame 0..n-1 exactly once, at most s per subset, ceil(n / s) subsets.
	::testing::AssertionResult isPartition(const Subsets& subsets, int n, int s)
	{
		// Integer form of the rounded-up quotient: n = 10 and s = 3 give 12 / 3 = 4 subsets.
		if (int(subsets.size()) != (n + s - 1) / s)
			return ::testing::AssertionFailure() << subsets.size() << " subsets for n " << n << ", s " << s;
		std::vector<int> seen(size_t(n), 0);
		for (const auto& subset : subsets)
		{
			if (subset.empty() || int(subset.size()) > s)
				return ::testing::AssertionFailure() << "subset of " << subset.size() << " for n " << n << ", s " << s;
			// The post-increment reads the old count and marks the frame in one step, so its
			// second occurrence fails. The range tests come first and keep the index valid.
			for (int f : subset)
				if (f < 0 || f >= n || seen[size_t(f)]++)
					return ::testing::AssertionFailure() << "frame " << f << " out of range or repeated for n " << n << ", s " << s;
		}
		return ::testing::AssertionSuccess();
	}

	// Needs non-empty subsets, since front() of an empty vector is undefined.
	std::vector<int> firstFrames(const Subsets& subsets)
	{
		std::vector<int> out;
		for (const auto& s : subsets)
			out.push_back(s.front());
		return out;
	}
}

TEST(ProjectionSubsets, OrthogonalExamples)
{
	// Four subsets mean a stride of 4 from the starts 0, 2, 1, 3. The second stops at 6 because 10
	// is out of range.
	EXPECT_EQ(computeOrthogonal(10, 3), (Subsets{{0, 4, 8}, {2, 6}, {1, 5, 9}, {3, 7}}));
	EXPECT_EQ(computeOrthogonal(20, 4), (Subsets{{0, 5, 10, 15}, {2, 7, 12, 17}, {1, 6, 11, 16}, {3, 8, 13, 18}, {4, 9, 14, 19}}));
	EXPECT_EQ(computeOrthogonal(5, 5), (Subsets{{0, 1, 2, 3, 4}}));
	EXPECT_EQ(computeOrthogonal(3, 10), (Subsets{{0, 1, 2}}));
	// With one frame per subset the subsets follow the offset order.
	struct Case
	{
		int m;
		std::vector<int> order;
	};
	const Case cases[] = {
		{8, {0, 4, 2, 6, 3, 7, 5, 1}},
		{6, {0, 3, 1, 4, 2, 5}},
		{10, {0, 5, 2, 7, 3, 8, 6, 1, 9, 4}},
		{12, {0, 6, 3, 9, 4, 10, 7, 1, 8, 2, 11, 5}},
	};
	for (const auto& c : cases)
		EXPECT_EQ(firstFrames(computeOrthogonal(c.m, 1)), c.order) << "m = " << c.m;
	EXPECT_TRUE(computeOrthogonal(0, 3).empty());
	EXPECT_TRUE(computeOrthogonal(10, 0).empty());
}

TEST(ProjectionSubsets, OrthogonalPartitionsEveryFrameCount)
{
	// The start offsets depend on the subset count alone, and single-frame subsets use all of
	// them: this covers every subset count up to 2000.
	for (int n = 1; n <= 2000; ++n)
		ASSERT_TRUE(isPartition(computeOrthogonal(n, 1), n, 1));
	for (int n = 1; n <= 300; ++n)
		for (int s : {2, 3, 7, 64})
			ASSERT_TRUE(isPartition(computeOrthogonal(n, s), n, s));
}

TEST(ProjectionSubsets, RandomPartitionsAndIsReproducibleWithASeed)
{
	const Subsets a = computeRandom(10, 4, 42u);
	EXPECT_TRUE(isPartition(a, 10, 4));
	// Ten frames in fours give sizes 4, 4 and 2, so the last subset takes the remainder.
	EXPECT_EQ(a[0].size(), 4u);
	EXPECT_EQ(a[2].size(), 2u);
	EXPECT_EQ(computeRandom(10, 4, 42u), a);
	EXPECT_NE(computeRandom(100, 10, 1u), computeRandom(100, 10, 2u));
	// Called without a seed, so only the partition rules can be checked, not the order.
	for (int n : {1, 2, 17, 120})
		EXPECT_TRUE(isPartition(computeRandom(n, 5), n, 5));
	const Subsets singles = computeRandom(6, 1, 7u);
	EXPECT_TRUE(isPartition(singles, 6, 1));
}
