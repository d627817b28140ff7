#include "geometry/Inpainting.h"

#include "host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

using namespace Kestrion;
using Kestrion::Vision::inpaintImage;

namespace
{
	constexpr double M = std::numeric_limits<double>::quiet_NaN(); // a masked pixel in a case table

	/// A w x h image and its mask from row-major values, NaN marking masked pixels (stored as `p_masked`).
	template <class T>
	struct Scene
	{
		TypedImage<T> image;
		TypedImage<std::uint8_t> mask;

		Scene(int w, int h, const std::vector<double>& p_values, T p_masked = T(99))
			: image(w, h)
			, mask(w, h)
		{
			for (size_t i = 0; i < p_values.size(); ++i)
			{
				const bool masked = std::isnan(p_values[i]);
				image[std::int64_t(i)] = masked ? p_masked : T(p_values[i]);
				mask[std::int64_t(i)] = masked ? 1 : 0;
			}
		}
		std::vector<double> inpainted(int p_mode) const
		{
			TypedImage<T> out(image.width(), image.height());
			EXPECT_TRUE(inpaintImage(image, out, mask, p_mode));
			return std::vector<double>(out.data(), out.data() + out.elementCount());
		}
	};

	struct RowCase
	{
		const char* name;
		std::vector<double> row, expected;
	};
}

TEST(Inpainting, RowRunsInterpolateBetweenTheValuesBesideThem)
{
	for (const RowCase& c : {
			 RowCase{"single left pixel, mean of two on the right", {10, M, M, M, 40, 50}, {10, 10, 27.5, 45, 40, 50}},
			 RowCase{"mean of two on the left, single right pixel", {10, 20, M, 40}, {10, 20, 27.5, 40}},
			 RowCase{"run from the first column takes the right value", {M, M, 30, 40}, {35, 35, 30, 40}},
			 RowCase{"run to the last column stays", {10, 20, M, M}, {10, 20, 99, 99}},
			 RowCase{"one-pixel run takes the midpoint", {10, M, 30, 40}, {10, 22.5, 30, 40}},
			 RowCase{"one-pixel run between single pixels", {10, M, 30}, {10, 20, 30}},
			 RowCase{"two runs in one row", {10, M, 30, 40, M, M, 70}, {10, 22.5, 30, 40, 35, 70, 70}},
			 RowCase{"no masked pixel", {1, 2, 3}, {1, 2, 3}},
		 })
	{
		SCOPED_TRACE(c.name);
		const int w = int(c.row.size());
		EXPECT_EQ(Scene<float>(w, 1, c.row).inpainted(1), c.expected);
		// The same line as a column in mode 2, and untouched by the other direction's pass.
		EXPECT_EQ(Scene<float>(1, w, c.row).inpainted(2), c.expected);
		EXPECT_EQ(Scene<float>(1, w, c.row).inpainted(1), Scene<float>(1, w, c.row).inpainted(0));
	}
}

TEST(Inpainting, IntegerPixelsTruncateMeansAndResults)
{
	// Right neighbours 3 and 4 give 3; the run 10 .. 21 is filled 10, 15 (15.5), 21.
	EXPECT_EQ(Scene<std::uint8_t>(3, 1, {M, 3, 4}).inpainted(1), (std::vector<double>{3, 3, 4}));
	EXPECT_EQ(Scene<std::uint16_t>(6, 1, {10, M, M, M, 21, 21}).inpainted(1), (std::vector<double>{10, 10, 15, 21, 21, 21}));
	EXPECT_EQ(Scene<std::uint16_t>(4, 1, {60000, M, 65535, 65535}).inpainted(1), (std::vector<double>{60000, 62767, 65535, 65535}));
}

TEST(Inpainting, BothDirectionsAverageAndFillWhereOnlyOneCan)
{
	// Centre: rows give (0 + 4) / 2, columns (10 + 30) / 2, the average is 11.
	const Scene<float> centre(3, 3, {1, 10, 1, 0, M, 4, 1, 30, 1});
	EXPECT_EQ(centre.inpainted(3), (std::vector<double>{1, 10, 1, 0, 11, 4, 1, 30, 1}));

	// Bottom middle and right column: the column pass cannot reach past the last row and the row
	// pass cannot reach past the last column, so each masked pixel takes the other pass alone.
	const Scene<float> edges(3, 3, {1, 2, M, 3, 4, 5, 6, M, 8}, 0.0f);
	EXPECT_EQ(edges.inpainted(3), (std::vector<double>{1, 2, 6.5, 3, 4, 5, 6, 7, 8}));
	EXPECT_EQ(edges.inpainted(1), (std::vector<double>{1, 2, 0, 3, 4, 5, 6, 7, 8}));
	EXPECT_EQ(edges.inpainted(2), (std::vector<double>{1, 2, 6.5, 3, 4, 5, 6, 0, 8}));

	// A corner that neither pass can reach stays.
	const Scene<float> corner(2, 2, {1, 2, 3, M});
	EXPECT_EQ(corner.inpainted(3), (std::vector<double>{1, 2, 3, 99}));
}

TEST(Inpainting, InPlaceMatchesSeparateOutputAndOtherModesOnlyCopy)
{
	Scene<float> scene(4, 3, {1, M, 3, 4, 5, 6, 7, 8, M, 10, M, 12});
	const std::vector<double> separate = scene.inpainted(3);
	ASSERT_TRUE(inpaintImage(scene.image, scene.image, scene.mask, 3));
	EXPECT_EQ(std::vector<double>(scene.image.data(), scene.image.data() + 12), separate);

	const Scene<float> fresh(4, 3, {1, M, 3, 4, 5, 6, 7, 8, M, 10, M, 12});
	for (int mode : {0, 4, -1})
		EXPECT_EQ(fresh.inpainted(mode), (std::vector<double>{1, 99, 3, 4, 5, 6, 7, 8, 99, 10, 99, 12})) << mode;
}

TEST(Inpainting, TooSmallOutputOrMaskWritesNothing)
{
	const Scene<float> scene(4, 3, {1, M, 3, 4, 5, 6, 7, 8, M, 10, M, 12});
	TypedImage<float> output(4, 3), smallOutput(4, 2);
	TypedImage<std::uint8_t> smallMask(3, 3);
	std::fill_n(output.data(), 12, 7.0f);
	std::fill_n(smallOutput.data(), 8, 7.0f);

	Log::Capture capture;
	EXPECT_FALSE(inpaintImage(scene.image, smallOutput, scene.mask, 1));
	EXPECT_FALSE(inpaintImage(scene.image, output, smallMask, 1));
	EXPECT_TRUE(std::all_of(output.data(), output.data() + 12, [](float v) { return v == 7.0f; }));
	EXPECT_TRUE(std::all_of(smallOutput.data(), smallOutput.data() + 8, [](float v) { return v == 7.0f; }));
	EXPECT_EQ(capture.count("Inpainting needs 12 output and mask pixels, output holds 12 and mask 9; nothing written"), 1u);

	// Larger images are fine: only the input's pixels are used.
	TypedImage<float> largeOutput(5, 5);
	TypedImage<std::uint8_t> largeMask(6, 2);
	std::copy_n(scene.mask.data(), 12, largeMask.data());
	EXPECT_TRUE(inpaintImage(scene.image, largeOutput, largeMask, 1));
	EXPECT_EQ(largeOutput[1], 2.25f);
}
