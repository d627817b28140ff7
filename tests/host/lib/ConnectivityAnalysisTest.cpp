/*
 * Checks the labelling of connected foreground pixels on small images written as text. One helper
 * turns rows of characters into pixels and another turns the labels back into rows, so a mismatch
 * shows up as two readable pictures. The function returns the number of components, or -1 when it
 * refuses. The caller supplies the label image, which must match the input in size. Several tests
 * reuse it between calls, so a successful run has to overwrite whatever the previous one left.
 */
#include "host/lib/ConnectivityAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <string>
#include <vector>

using namespace Kestrion;
using ConnectivityAnalysis::computeConnectedComponents;

namespace
{
	/// '1' is foreground (value 1), '.' is 0, any other digit d is the value d.
	template <class T>
	std::unique_ptr<TypedImage<T>> fromRows(const std::vector<std::string>& p_rows)
	{
		// The width comes from the first row, so the list must not be empty and no row may be
		// shorter than the first.
		auto image = std::make_unique<TypedImage<T>>(int(p_rows[0].size()), int(p_rows.size()));
		for (int y = 0; y < image->height(); ++y)
			for (int x = 0; x < image->width(); ++x)
				image->at(x, y) = p_rows[size_t(y)][size_t(x)] == '.' ? T(0) : T(p_rows[size_t(y)][size_t(x)] - '0');
		return image;
	}

	/// Labels as digits, 0 as '.'.
	std::vector<std::string> toRows(const TypedImage<unsigned short>& p_labels)
	{
		std::vector<std::string> rows;
		for (int y = 0; y < p_labels.height(); ++y)
		{
			std::string row;
			// One character per label works for 1 to 9 only, so the drawn images must stay below
			// ten components.
			for (int x = 0; x < p_labels.width(); ++x)
				row += p_labels.at(x, y) == 0 ? '.' : char('0' + p_labels.at(x, y));
			rows.push_back(row);
		}
		return rows;
	}

	// The pixel at x 1, y 2 meets the upper left shape only at a corner. It therefore belongs to
	// that shape with 8-connectivity and stands alone with 4, which gives 4 or 5 components.
	const std::vector<std::string> kShapes = {
		"11..1",
		"1...1",
		".1...",
		".....",
		"1.111",
	};
}

TEST(ConnectivityAnalysis, LabelsInRowMajorOrderWithEitherConnectivity)
{
	const auto image = fromRows<std::uint8_t>(kShapes);
	TypedImage<unsigned short> labels(5, 5);
	// The two -1 arguments switch off the minimum size and the maximum count.
	EXPECT_EQ(computeConnectedComponents(*image, labels, 8, -1, -1, std::uint8_t(1)), 4);
	EXPECT_EQ(toRows(labels), (std::vector<std::string>{"11..2", "1...2", ".1...", ".....", "3.444"}));

	EXPECT_EQ(computeConnectedComponents(*image, labels, 4, -1, -1, std::uint8_t(1)), 5);
	EXPECT_EQ(toRows(labels), (std::vector<std::string>{"11..2", "1...2", ".3...", ".....", "4.555"}));
}

TEST(ConnectivityAnalysis, SizeAndCountLimitsKeepTheLargest)
{
	const auto image = fromRows<std::uint16_t>(kShapes); // 4-connected sizes 3, 2, 1, 1, 3
	TypedImage<unsigned short> labels(5, 5);
	struct Case
	{
		int minSize, maxCount, expected;
		std::vector<std::string> rows;
	};
	// The survivors are renumbered without gaps, still in row-major order. With a maximum of 1 two
	// components of size 3 compete, and the first one met stays. When none is large enough the
	// result is 0, not the -1 of a refusal.
	for (const Case& c : {
			 Case{2, -1, 3, {"11..2", "1...2", ".....", ".....", "..333"}},
			 Case{-1, 2, 2, {"11...", "1....", ".....", ".....", "..222"}},
			 Case{3, 1, 1, {"11...", "1....", ".....", ".....", "....."}},
			 Case{4, -1, 0, {".....", ".....", ".....", ".....", "....."}},
		 })
	{
		SCOPED_TRACE(testing::Message() << "minSize " << c.minSize << " maxCount " << c.maxCount);
		EXPECT_EQ(computeConnectedComponents(*image, labels, 4, c.minSize, c.maxCount, std::uint16_t(1)), c.expected);
		EXPECT_EQ(toRows(labels), c.rows);
	}
}

TEST(ConnectivityAnalysis, FloatForegroundIsExactlyTheGivenValue)
{
	TypedImage<float> image(4, 1);
	image[0] = 1.0f;
	image[1] = 0.999f;
	image[2] = 1.0f;
	image[3] = 2.0f;
	TypedImage<unsigned short> labels(4, 1);
	// If 0.999 passed as foreground, the first three pixels would join into one component.
	EXPECT_EQ(computeConnectedComponents(image, labels, 8, -1, -1, 1.0f), 2);
	EXPECT_EQ(toRows(labels), std::vector<std::string>{"1.2."});
}

TEST(ConnectivityAnalysis, RefusalsLeaveTheLabelsUntouched)
{
	const auto image = fromRows<std::uint8_t>(kShapes);
	TypedImage<unsigned short> labels(5, 5);
	// The 7 is a marker that a refused call must not disturb; it is checked at the end of the
	// test.
	std::fill_n(labels.data(), 25, 7);
	// Connectivity 6 is neither 4 nor 8. The next refusal comes from a label image that is one row
	// short.
	EXPECT_EQ(computeConnectedComponents(*image, labels, 6, -1, -1, std::uint8_t(1)), -1);
	TypedImage<unsigned short> small(5, 4);
	EXPECT_EQ(computeConnectedComponents(*image, small, 8, -1, -1, std::uint8_t(1)), -1);

	// 65536 isolated pixels cannot be numbered in 16 bits.
	TypedImage<std::uint8_t> dots(2 * 65536, 1);
	for (int x = 0; x < dots.width(); x += 2)
		dots[x] = 1;
	TypedImage<unsigned short> dotLabels(dots.width(), 1);
	EXPECT_EQ(computeConnectedComponents(dots, dotLabels, 8, -1, -1, std::uint8_t(1)), -1);
	EXPECT_TRUE(std::all_of(dotLabels.data(), dotLabels.data() + dots.width(), [](unsigned short l) { return l == 0; }));
	EXPECT_TRUE(std::all_of(labels.data(), labels.data() + 25, [](unsigned short l) { return l == 7; }));

	// One fewer still fits.
	dots[2 * 65535] = 0;
	EXPECT_EQ(computeConnectedComponents(dots, dotLabels, 8, -1, -1, std::uint8_t(1)), 65535);
	// Numbering starts at 1, so the pixel at 2 * 65534 is the 65535th and takes the largest value
	// an unsigned short can hold.
	EXPECT_EQ(dotLabels[2 * 65534], 65535);
}
