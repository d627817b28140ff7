// Declared sizes against the memory the process can hold.
#include "host/core/MemoryBudget.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <limits>

namespace
{
	using namespace Kestrion;

	// Compares the memory budget with figures taken from the running system, then checks the
	// refusal text for data that does not fit and the wording of sizes. Expected values are
	// computed from the machine's own memory, so no fixed size is assumed.
	TEST(MemoryBudget, UsableBytesAreThePhysicalMemoryOrTheAddressSpaceLimit)
	{
		const double physical = double(::sysconf(_SC_PHYS_PAGES)) * double(::sysconf(_SC_PAGESIZE));
		rlimit limit{};
		ASSERT_EQ(::getrlimit(RLIMIT_AS, &limit), 0);
		const double expected = limit.rlim_cur == RLIM_INFINITY ? physical : std::min(physical, double(limit.rlim_cur));
		EXPECT_EQ(MemoryBudget::usableBytes(), expected);
		EXPECT_GT(MemoryBudget::usableBytes(), 0.0);
	}

	TEST(MemoryBudget, ShortfallNamesTheDataAndBothSizes)
	{
		const double usable = MemoryBudget::usableBytes();
		EXPECT_FALSE(MemoryBudget::shortfall(1e6, "A small set"));
		// The bound is inclusive: a request for exactly the usable bytes still fits.
		EXPECT_FALSE(MemoryBudget::shortfall(usable, "Exactly the memory"));
		// The added 1e12 keeps the request above the budget and its size in GB, however little
		// memory there is.
		const auto why = MemoryBudget::shortfall(2.0 * usable + 1e12, "A projection set of 100000 x 100000 x 2000 pixels");
		ASSERT_TRUE(why);
		EXPECT_EQ(why->rfind("A projection set of 100000 x 100000 x 2000 pixels needs ", 0), 0u) << *why;
		EXPECT_NE(why->find(" GB, more than the memory available to this program (" + MemoryBudget::bytesText(usable) + ")"), std::string::npos) << *why;
		// NaN compares false with every number, so a plain "larger than" check would let it pass.
		for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()})
		{
			const auto unbounded = MemoryBudget::shortfall(bad, "A volume");
			ASSERT_TRUE(unbounded);
			EXPECT_EQ(*unbounded, "A volume is too large to be held in memory");
		}
	}

	TEST(MemoryBudget, BytesReadInTheirUnit)
	{
		struct Case
		{
			double bytes;
			const char* text;
		};
		// Megabytes round up, so 40.2e6 reads 41 MB and a single byte 1 MB, not 0; 1.54e9 becomes
		// 1.5 GB.
		for (const Case& c : {Case{8796e9, "8796 GB"}, Case{10e9, "10 GB"}, Case{1.54e9, "1.5 GB"}, Case{40e6, "40 MB"}, Case{40.2e6, "41 MB"}, Case{1, "1 MB"}})
			EXPECT_EQ(MemoryBudget::bytesText(c.bytes), c.text) << c.bytes;
	}
}
