/*
 * Small images with hand-computed results check rotation with optional mirroring, in-place
 * flipping, cropping and block averaging. The create functions return a new image, or null when
 * they refuse the arguments, while computeFlipped changes its argument. The tests read results
 * back through a flat list of integers in storage order.
 */
#include "host/lib/ImageProcessing.h"

#include <gtest/gtest.h>

#include <vector>

namespace Kestrion::ImageProcessing
{
	namespace
	{
		// 3 x 2 image:  1 2 3
		//               4 5 6
		std::unique_ptr<TypedImage<std::uint16_t>> small()
		{
			// Each call builds a new image, so a test may modify its copy without affecting
			// another.
			auto image = std::make_unique<TypedImage<std::uint16_t>>(3, 2);
			for (int i = 0; i < 6; ++i)
				(*image)[i] = static_cast<std::uint16_t>(i + 1);
			return image;
		}

		std::vector<int> values(const MemImage& image)
		{
			std::vector<int> out;
			for (std::int64_t i = 0; i < image.elementCount(); ++i)
				out.push_back(static_cast<int>(image.valueAt(i)));
			return out;
		}

		TEST(ImageProcessing, QuarterTurnsAndMirrors)
		{
			struct Case
			{
				int angle, flip, width;
				std::vector<int> expected;
			};
			// A flip of -1 means no mirroring. Otherwise the mirror follows the turn: 90 degrees
			// gives rows 4 1, 5 2, 6 3, and flip 0 reverses each row to 1 4, 2 5, 3 6. Mirroring
			// before the turn would give 6 3, 5 2, 4 1 instead.
			const std::vector<Case> cases = {
				{90, -1, 2, {4, 1, 5, 2, 6, 3}}, // clockwise as shown, rows top-down
				{270, -1, 2, {3, 6, 2, 5, 1, 4}},
				{180, -1, 3, {6, 5, 4, 3, 2, 1}},
				{90, 0, 2, {1, 4, 2, 5, 3, 6}},
				{90, 1, 2, {6, 3, 5, 2, 4, 1}},
			};
			for (const auto& c : cases)
			{
				auto turned = createRotated(*small(), 2, c.angle, c.flip);
				ASSERT_TRUE(turned);
				EXPECT_EQ(turned->width(), c.width);
				EXPECT_EQ(values(*turned), c.expected) << c.angle << " " << c.flip;
			}
			EXPECT_FALSE(createRotated(*small(), 0, 90, -1));
			EXPECT_FALSE(createRotated(*small(), 2, 45, -1));

			auto image = small();
			EXPECT_TRUE(computeFlipped(*image, 0));
			EXPECT_EQ(values(*image), (std::vector<int>{3, 2, 1, 6, 5, 4}));
			// This flip works on the image already mirrored in x, so the two together equal a half
			// turn.
			EXPECT_TRUE(computeFlipped(*image, 1));
			EXPECT_EQ(values(*image), (std::vector<int>{6, 5, 4, 3, 2, 1}));
		}

		TEST(ImageProcessing, CropAndDownsample)
		{
			// The first vector is the size and the second the offset: 2 columns from column 1 and
			// 1 row from row 1 give 5 6.
			auto cropped = createCropped(*small(), Eigen::Vector3i(2, 1, -1), Eigen::Vector3i(1, 1, -1));
			ASSERT_TRUE(cropped);
			EXPECT_EQ(values(*cropped), (std::vector<int>{5, 6}));
			// Three columns from column 1 would end past the width of 3.
			EXPECT_FALSE(createCropped(*small(), Eigen::Vector3i(3, 1, -1), Eigen::Vector3i(1, 0, -1)));
			EXPECT_FALSE(createCropped(*small(), Eigen::Vector3i(0, 1, -1), Eigen::Vector3i(0, 0, -1)));

			// 2 x 2 blocks: (1 + 2 + 4 + 5) / 4 = 3; the odd last column is dropped or kept.
			auto halved = createDownsampled(*small(), 2, 2, 1, false, 1);
			ASSERT_TRUE(halved);
			EXPECT_EQ(values(*halved), (std::vector<int>{3}));
			EXPECT_DOUBLE_EQ(halved->descriptor().spacing.x(), 2.0);
			// A partial block is divided by the pixels it really holds. Dividing 3 + 6 by the full
			// block size of 4 would give 2.25.
			auto kept = createDownsampled(*small(), 2, 2, 1, true, 1);
			EXPECT_EQ(values(*kept), (std::vector<int>{3, 5})); // (3 + 6) / 2 = 4.5 rounds to 5
		}
	}
}
