/*
 * Counts the pixels of a float texture into equal bins on the GPU and compares the counts with
 * those of a plain CPU loop, with and without a mask. Random values reach beyond both ends of the
 * range, and a few hand-set pixels cover NaN, the two limits and a bin edge. A second test checks
 * that unusable settings are refused, each with one logged error and without leaving counts
 * behind.
 */
#include "host/gl/GlExplicitMask.h"
#include "host/gl/GlHistogram.h"
#include "host/gl/Texture.h"
#include "host/core/LogCapture.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/Random.h"
#include "tests/support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
	using namespace Kestrion;

	class GlHistogramTest : public Test::GlTest
	{
	};

	/// The counts by the rule of the header, on the CPU.
	std::vector<float> cpuHistogram(const TypedImage<float>& image, const TypedImage<std::uint8_t>* mask, double lo, double hi, int bins)
	{
		std::vector<float> counts(static_cast<size_t>(bins), 0.0f);
		for (std::int64_t i = 0; i < image.elementCount(); ++i)
		{
			const double v = image[i];
			// The range is closed at both ends. NaN needs its own test because it fails both
			// comparisons and would reach the cast to int.
			if ((mask && (*mask)[i] == 0) || std::isnan(v) || v < lo || v > hi)
				continue;
			// With range 0..128 and 128 bins, v = 1 goes to bin 1, while v = 128 computes to 128
			// and is pulled back to 127.
			const int bin = std::min(static_cast<int>(std::floor((v - lo) / (hi - lo) * bins)), bins - 1);
			counts[static_cast<size_t>(bin)] += 1.0f;
		}
		return counts;
	}

	TEST_F(GlHistogramTest, MaskedCountsAgreeWithTheCpu)
	{
		constexpr int w = 37, h = 29;
		TypedImage<float> image(w, h);
		auto maskImage = std::make_unique<TypedImage<std::uint8_t>>(w, h);
		Random::Generator random(3);
		for (std::int64_t i = 0; i < image.elementCount(); ++i)
		{
			image[i] = static_cast<float>(random.getUniformReal(-10.0, 140.0));
			(*maskImage)[i] = random.getUniformReal() < 0.6 ? 1 : 0;
		}
		// The random mask may hide this pixel, but the unmasked run below has to skip it.
		image[5] = std::numeric_limits<float>::quiet_NaN();
		image[6] = 128.0f; // the maximum itself goes into the last bin
		image[7] = 0.0f;
		image[8] = 1.0f; // a bin edge
		(*maskImage)[6] = (*maskImage)[7] = (*maskImage)[8] = 1;
		const ExplicitMask mask(std::move(maskImage));
		// maskImage is empty after the move, so the CPU count has to read the mask through its new
		// owner.
		const TypedImage<std::uint8_t>& maskCopy = mask.image();

		auto texture = GL::Texture::fromImage(image);
		auto maskGl = GlExplicitMask::create(mask);
		ASSERT_TRUE(texture && maskGl);
		GlHistogram histogram;
		histogram.setRange(0.0, 128.0);
		histogram.setBinCount(128);
		ASSERT_TRUE(histogram.update(*texture, &maskGl->texture()));
		// Exact comparison works because the counts are whole numbers of at most 37 * 29 = 1073,
		// which float holds exactly.
		EXPECT_EQ(histogram.counts(), cpuHistogram(image, &maskCopy, 0.0, 128.0, 128));
		EXPECT_EQ(histogram.counts()[127] >= 1.0f, true);

		ASSERT_TRUE(histogram.update(*texture));
		EXPECT_EQ(histogram.counts(), cpuHistogram(image, nullptr, 0.0, 128.0, 128));

		// The GPU form follows the mask after an update.
		EXPECT_TRUE(maskGl->update(ExplicitMask(Eigen::Vector3i(w, h, 1), 0)));
		// An all-zero mask is valid input: the update succeeds and every bin stays at 0.
		ASSERT_TRUE(histogram.update(*texture, &maskGl->texture()));
		float total = 0.0f;
		for (float c : histogram.counts())
			total += c;
		EXPECT_EQ(total, 0.0f);
	}

	TEST_F(GlHistogramTest, RefusesUnusableSettings)
	{
		TypedImage<float> image(8, 8);
		auto texture = GL::Texture::fromImage(image);
		auto wrongMask = GlExplicitMask::create(ExplicitMask(Eigen::Vector3i(4, 8, 1), 1));
		ASSERT_TRUE(texture && wrongMask);
		Log::Capture capture;
		GlHistogram histogram;
		histogram.setRange(0.0, 0.0);
		EXPECT_FALSE(histogram.update(*texture));
		histogram.setRange(0.0, 1.0);
		EXPECT_FALSE(histogram.update(*texture, &wrongMask->texture()));
		// The range 0..1 set above is still in force, so only the bin count is at fault here.
		histogram.setBinCount(0);
		EXPECT_FALSE(histogram.update(*texture));
		EXPECT_TRUE(histogram.counts().empty());
		EXPECT_EQ(capture.entries("GL.Histogram", Log::Error).size(), 3u);
	}
}
