#include "geometry/Watershed.h"

#include "host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

using namespace Kestrion;
using Kestrion::Vision::Watershed;

namespace
{
	struct Result
	{
		int returned;
		std::vector<int> labels;
	};

	template <class T>
	Result runWatershed(int w, int h, const std::vector<double>& p_values)
	{
		TypedImage<T> image(w, h);
		for (size_t i = 0; i < p_values.size(); ++i)
			image[std::int64_t(i)] = static_cast<T>(p_values[i]);
		TypedImage<unsigned short> labels(w, h);
		const int returned = Watershed(&image, &labels);
		return {returned, std::vector<int>(labels.data(), labels.data() + labels.elementCount())};
	}

	struct WatershedCase
	{
		const char* name;
		int w, h;
		std::vector<double> values;
		int returned;
		std::vector<int> labels;
	};

	std::vector<double> repeatRows(const std::vector<double>& p_row, int p_rows)
	{
		std::vector<double> out;
		for (int r = 0; r < p_rows; ++r)
			out.insert(out.end(), p_row.begin(), p_row.end());
		return out;
	}

	/// A row of 0, 9, 9 followed by `p_basins` triples 9, 1, 9: the global minimum is basin 1,
	/// and each triple drains into its own low pixel, one new basin each.
	std::unique_ptr<TypedImage<float>> triples(int p_basins)
	{
		auto row = std::make_unique<TypedImage<float>>(3 + 3 * p_basins, 1);
		std::fill_n(row->data(), row->width(), 9.0f);
		(*row)[0] = 0.0f;
		for (int b = 0; b < p_basins; ++b)
			(*row)[4 + 3 * b] = 1.0f;
		return row;
	}
}

TEST(Watershed, BasinsInEveryPixelType)
{
	// Two minima lines at columns 1 and 7 (I = min(|x - 1|, |x - 7|)): the ridge column 4 is as
	// high on both sides and joins the basin on its left, which the scan reaches first.
	std::vector<double> valley;
	for (int x = 0; x < 9; ++x)
		valley.push_back(std::min(std::abs(x - 1), std::abs(x - 7)));
	std::vector<int> twoBasins;
	for (double v : repeatRows({1, 1, 1, 1, 1, 2, 2, 2, 2}, 3))
		twoBasins.push_back(int(v));

	const std::vector<WatershedCase> cases = {
		{"constant image", 4, 3, std::vector<double>(12, 5), 2, std::vector<int>(12, 1)},
		{"one pixel", 1, 1, {7}, 2, {1}},
		{"two separate minima", 9, 3, repeatRows(valley, 3), 3, twoBasins},
		{"diagonal minima join", 3, 3, {0, 5, 5, 5, 0, 5, 5, 5, 5}, 2, std::vector<int>(9, 1)},
		// (0, 2) sees only 5s around it and walks right first, down to the basin of (2, 2).
		{"minima apart", 3, 3, {0, 5, 5, 5, 5, 5, 5, 5, 0}, 3, {1, 1, 1, 1, 1, 2, 2, 2, 2}},
		{"local minimum above the global one", 5, 1, {0, 5, 5, 2, 5}, 3, {1, 1, 2, 2, 2}},
		// The lowest point of its neighbourhood takes its labelled left neighbour's label.
		{"pit beside a labelled pixel", 4, 1, {0, 3, 1, 6}, 2, {1, 1, 1, 1}},
		// From x = 2 the left neighbour (labelled) is met before the lower right one.
		{"labelled candidate stops the walk", 6, 1, {0, 2, 4, 2, 1, 8}, 3, {1, 1, 1, 2, 2, 2}},
	};
	auto check = [&]<class T>(const char* p_type) {
		for (const WatershedCase& c : cases)
		{
			SCOPED_TRACE(testing::Message() << p_type << ": " << c.name);
			const Result r = runWatershed<T>(c.w, c.h, c.values);
			EXPECT_EQ(r.returned, c.returned);
			EXPECT_EQ(r.labels, c.labels);
		}
	};
	check.operator()<std::uint8_t>("uint8");
	check.operator()<std::uint16_t>("uint16");
	check.operator()<float>("float");
}

TEST(Watershed, NanPixelsDrainIntoTheirNeighbours)
{
	const double nan = std::numeric_limits<double>::quiet_NaN();
	Result r = runWatershed<float>(3, 3, {0, 5, 5, 5, nan, 5, 5, 5, 5});
	EXPECT_EQ(r.returned, 2);
	EXPECT_EQ(r.labels, std::vector<int>(9, 1));

	r = runWatershed<float>(2, 2, {nan, nan, nan, nan});
	EXPECT_EQ(r.returned, 2);
	EXPECT_EQ(r.labels, std::vector<int>(4, 1));

	// A NaN ridge between the global minimum and a higher pit.
	r = runWatershed<float>(6, 1, {0, 5, nan, 5, 2, 5});
	EXPECT_EQ(r.returned, 3);
	EXPECT_EQ(r.labels, (std::vector<int>{1, 1, 1, 2, 2, 2}));
}

TEST(Watershed, SixteenBitLabelsFailRatherThanWrap)
{
	// 65533 basins beside the global minimum's use the last free label 65534.
	const auto fits = triples(65533);
	TypedImage<unsigned short> labels(fits->width(), 1);
	ASSERT_EQ(Watershed(fits.get(), &labels), 65535);
	EXPECT_EQ(labels[fits->width() - 1], 65534);
	EXPECT_EQ(*std::max_element(labels.data(), labels.data() + fits->width()), 65534);

	Log::Capture capture;
	const auto tooMany = triples(65534);
	TypedImage<unsigned short> untouched(tooMany->width(), 1);
	EXPECT_EQ(Watershed(tooMany.get(), &untouched), -1);
	EXPECT_TRUE(std::all_of(untouched.data(), untouched.data() + tooMany->width(), [](unsigned short l) { return l == 0; }));
	EXPECT_EQ(capture.count("Watershed: more than 65534 basins"), 1u);

	// As many separate global-minimum pixels as 16 bits have values.
	TypedImage<std::uint8_t> dots(2 * 65535, 1);
	for (int x = 1; x < dots.width(); x += 2)
		dots[x] = 1;
	TypedImage<unsigned short> dotLabels(dots.width(), 1);
	EXPECT_EQ(Watershed(&dots, &dotLabels), -1);
	EXPECT_EQ(capture.count("Watershed: more than 65534 minimum components"), 1u);
}

TEST(Watershed, RefusesMissingOrSmallImages)
{
	TypedImage<float> image(3, 3);
	TypedImage<unsigned short> small(3, 2);
	std::fill_n(small.data(), 6, 4);
	Log::Capture capture;
	EXPECT_EQ(Watershed(&image, &small), -1);
	EXPECT_TRUE(std::all_of(small.data(), small.data() + 6, [](unsigned short l) { return l == 4; }));
	EXPECT_EQ(capture.count("Watershed: label image holds 6 pixels, 9 needed"), 1u);
	EXPECT_EQ(Watershed<float>(nullptr, &small), -1);
	EXPECT_EQ(Watershed(&image, nullptr), -1);

	// A larger label image is fine; only its first w * h pixels are written.
	TypedImage<unsigned short> large(4, 4);
	std::fill_n(large.data(), 16, 4);
	EXPECT_EQ(Watershed(&image, &large), 2);
	EXPECT_EQ(large[8], 1);
	EXPECT_EQ(large[9], 4);
}
