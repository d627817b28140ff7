// The host noise filter: photon statistics on integer counts, refusals of unusable strengths, and
// the two ways a filter set writes its result.
#include "host/lib/GlFilterSet.h"

#include "host/core/LogCapture.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
	using namespace Kestrion;

	// Every pixel of each 64 x 64 frame holds the same count, so any spread found afterwards comes
	// from the filter.
	std::unique_ptr<SharedImageSet> flatCounts(int frames, double count)
	{
		return TestSupport::makeSet<std::uint16_t>(frames, 64, 64, 1, 1, [=](int, int, int, int, int) { return count; });
	}

	TEST(GlNoiseFilter, UnsignedCountsGetPoissonNoiseOfTheirOwnMean)
	{
		auto set = flatCounts(4, 400);
		GlFilterSet filters(*set, GlFilterSet::noiseFilterKind, nullptr);
		auto* noise = dynamic_cast<GlNoiseFilter*>(filters.filter());
		ASSERT_TRUE(noise);
		noise->setMode(GlNoiseFilter::Poisson);
		// A fixed seed keeps the sample the same from run to run, so the statistical limits below
		// do not fail by chance now and then.
		noise->setSeed(3);
		ASSERT_TRUE(filters.filterAll());
		auto noisy = filters.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(noisy);
		ASSERT_EQ(noisy->size(), 4);
		double sum = 0, sum2 = 0;
		int n = 0;
		for (int f = 0; f < 4; ++f)
		{
			EXPECT_EQ(TestSupport::typed<std::uint16_t>(*set, f).at(5, 5), 400); // the input stays
			const auto& image = TestSupport::typed<std::uint16_t>(*noisy, f);
			// One factor is cast to double before multiplying, because two 16-bit values are
			// promoted to int and their product can exceed its range.
			for (std::int64_t i = 0; i < image.elementCount(); ++i, ++n)
				sum += image.data()[i], sum2 += double(image.data()[i]) * image.data()[i];
		}
		const double mean = sum / n, variance = (sum2 - n * mean * mean) / (n - 1);
		// A Poisson distribution has equal mean and variance. The 4 * 64 * 64 = 16384 samples with
		// a deviation of 20 give the mean a standard error of about 0.16 and the variance one of
		// about 4.4, so the limits of 2 and 20 are wide enough for chance.
		EXPECT_NEAR(mean, 400, 2);
		EXPECT_NEAR(variance, 400, 0.05 * 400);
	}

	TEST(GlNoiseFilter, UnusableStrengthsAndModesAreRefusedWithTheFramesUnchanged)
	{
		// NaN needs its own case, since every ordered comparison with it is false and a plain test
		// for <= 0 would let it through.
		const double strengths[] = {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
		for (double strength : strengths)
		{
			auto set = flatCounts(1, 100);
			GlFilterSet filters(*set, GlFilterSet::noiseFilterKind, nullptr);
			auto* noise = dynamic_cast<GlNoiseFilter*>(filters.filter());
			noise->setMode(GlNoiseFilter::Poisson);
			noise->noiseStrength = strength;
			Log::Capture capture;
			EXPECT_FALSE(filters.filterAll()) << strength;
			EXPECT_EQ(filters.takeOutput().size(), 0) << strength;
			EXPECT_FALSE(filters.filterAllInPlace()) << strength;
			EXPECT_EQ(TestSupport::typed<std::uint16_t>(*set, 0).at(0, 0), 100) << strength;
			EXPECT_FALSE(capture.entries().empty()) << strength;
		}
		auto set = flatCounts(1, 100);
		Log::Capture capture;
		// A filter set of an unknown kind can still be constructed, but its filter() is null, so
		// callers must check the pointer before using it.
		GlFilterSet unknownKind(*set, 3, nullptr);
		EXPECT_EQ(unknownKind.filter(), nullptr);
		EXPECT_FALSE(unknownKind.filterAll());
		GlFilterSet badMode(*set, GlFilterSet::noiseFilterKind, nullptr);
		// The setter takes the unknown mode without complaint; the refusal comes only when
		// filtering starts.
		dynamic_cast<GlNoiseFilter*>(badMode.filter())->setMode(9);
		EXPECT_FALSE(badMode.filterAll());
	}

	TEST(GlNoiseFilter, InPlaceFilteringWithOneSeedRepeatsItself)
	{
		auto a = flatCounts(2, 50), b = flatCounts(2, 50);
		for (SharedImageSet* set : {a.get(), b.get()})
		{
			GlFilterSet filters(*set, GlFilterSet::noiseFilterKind, nullptr);
			auto* noise = dynamic_cast<GlNoiseFilter*>(filters.filter());
			noise->setMode(GlNoiseFilter::Poisson);
			noise->setSeed(11);
			ASSERT_TRUE(filters.filterAllInPlace());
		}
		// Without this flag the test would also pass if the filter did nothing, because two
		// untouched sets are equal as well.
		bool changed = false;
		for (int f = 0; f < 2; ++f)
			for (std::int64_t i = 0; i < 64 * 64; ++i)
			{
				const auto va = TestSupport::typed<std::uint16_t>(*a, f).data()[i];
				ASSERT_EQ(va, TestSupport::typed<std::uint16_t>(*b, f).data()[i]);
				changed |= va != 50;
			}
		EXPECT_TRUE(changed);
	}
}
