// Iso-contours by marching squares: the closed contour round one point, the saddle cells, open
// contours from border to border wherever the assembly starts, the iso value as "below", degenerate
// grids, appending, and the grid mapping.
#include "calibration/MarchingSquares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
	using Kestrion::MarchingSquares;
	using Contour = MarchingSquares::Contour;

	std::vector<Contour> contoursOf(const std::vector<float>& grid, int width, int height, double iso)
	{
		std::vector<Contour> out;
		MarchingSquares::run<float>(grid.data(), width, height, iso, out, Eigen::Vector2d::Zero(), Eigen::Vector2d::Ones());
		return out;
	}

	void expectPoints(const Contour& contour, const std::vector<Eigen::Vector2d>& expected, double tolerance, const char* name)
	{
		ASSERT_EQ(contour.size(), expected.size()) << name;
		for (size_t i = 0; i < expected.size(); ++i)
			EXPECT_LT((contour[i] - expected[i]).norm(), tolerance) << name << " point " << i << ": " << contour[i].transpose();
	}

	TEST(MarchingSquaresTest, OnePointAboveTheIsoValueGivesOneClosedContourOfFivePoints)
	{
		const std::vector<float> grid = {0, 0, 0, 0, 1, 0, 0, 0, 0};
		const auto contours = contoursOf(grid, 3, 3, 0.5);
		ASSERT_EQ(contours.size(), 1u);
		expectPoints(contours[0], {{0.5, 1}, {1, 0.5}, {1.5, 1}, {1, 1.5}, {0.5, 1}}, 1e-12, "single point");
	}

	TEST(MarchingSquaresTest, CasesOfOneTable)
	{
		struct Case
		{
			const char* name;
			std::vector<float> grid;
			int width, height;
			double iso;
			std::vector<std::vector<Eigen::Vector2d>> contours;
		};
		// Saddles: a single cell with corners 0 (top left) .. 3 (bottom left), values 1 and 0, so its
		// centre is 0.5. Case 5 (corners 0 and 2 above) with the centre above the iso value joins
		// those corners: segments (0, 1) and (2, 3) cut off corners 1 and 3; with the centre below,
		// (0, 3) and (1, 2) cut off corners 0 and 2. Crossings lie 0.6 (iso 0.4) or 0.4 (iso 0.6) of
		// the way from the corner of value 1.
		const Case cases[] = {
			{"case 5, centre above", {1, 0, 0, 1}, 2, 2, 0.4, {{{0.6, 0}, {1, 0.4}}, {{0.4, 1}, {0, 0.6}}}},
			{"case 5, centre below", {1, 0, 0, 1}, 2, 2, 0.6, {{{0.4, 0}, {0, 0.4}}, {{1, 0.6}, {0.6, 1}}}},
			{"case 10, centre above", {0, 1, 1, 0}, 2, 2, 0.4, {{{0.4, 0}, {0, 0.4}}, {{1, 0.6}, {0.6, 1}}}},
			{"case 10, centre below", {0, 1, 1, 0}, 2, 2, 0.6, {{{0.6, 0}, {1, 0.4}}, {{0.4, 1}, {0, 0.6}}}},
			// A value equal to the iso value counts as below: no crossing, so no contour.
			{"all at the iso value", {0.5f, 0.5f, 0.5f, 0.5f}, 2, 2, 0.5, {}},
			{"all below", {0, 0.2f, 0.1f, 0.3f}, 2, 2, 0.5, {}},
			{"all above", {1, 2, 3, 4}, 2, 2, 0.5, {}},
			{"one row", {0, 1, 0, 1}, 4, 1, 0.5, {}},
			{"one column", {0, 1, 0, 1}, 1, 4, 0.5, {}},
			// The corner at the iso value is below: the crossing falls onto it.
			{"corner on the iso value", {0.5f, 1, 0, 0}, 2, 2, 0.5, {{{0, 0}, {1, 0.5}}}},
		};
		for (const Case& c : cases)
		{
			const auto contours = contoursOf(c.grid, c.width, c.height, c.iso);
			ASSERT_EQ(contours.size(), c.contours.size()) << c.name;
			for (size_t k = 0; k < contours.size(); ++k)
				expectPoints(contours[k], c.contours[k], 1e-12, c.name);
		}
	}

	TEST(MarchingSquaresTest, AnIsoLineLeavingTheGridIsOneOpenContourFromBorderToBorder)
	{
		// A diagonal band x + y = s crosses the grid; the first cell of the scan that the line
		// crosses lies in its middle for the larger offsets, so the assembly starts inside it.
		const int n = 7;
		for (double s : {1.5, 3.2, 5.7, 8.4})
		{
			std::vector<float> grid(n * n);
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
					grid[size_t(y * n + x)] = float(x + y);
			const auto contours = contoursOf(grid, n, n, s);
			ASSERT_EQ(contours.size(), 1u) << s;
			const Contour& c = contours[0];
			auto onBorder = [&](const Eigen::Vector2d& p) { return p.x() == 0 || p.y() == 0 || p.x() == n - 1 || p.y() == n - 1; };
			EXPECT_TRUE(onBorder(c.front())) << s;
			EXPECT_TRUE(onBorder(c.back())) << s;
			for (size_t i = 1; i + 1 < c.size(); ++i)
				EXPECT_FALSE(onBorder(c[i])) << s << " point " << i;
			for (const Eigen::Vector2d& p : c)
				EXPECT_NEAR(p.x() + p.y(), s, 1e-5) << s;
			// One point per crossed cell edge: every point is a different crossing.
			for (size_t i = 1; i < c.size(); ++i)
				EXPECT_GT((c[i] - c[i - 1]).norm(), 1e-9) << s;
		}
		// A parabola y = (x - 3)^2 / 2 + 0.6 opening downwards in the image: the first cell of the
		// scan holds its apex, so the assembly starts in the middle of the line and walks both ways.
		{
			std::vector<float> grid(n * n);
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
					grid[size_t(y * n + x)] = float(y - 0.5 * (x - 3) * (x - 3));
			const auto contours = contoursOf(grid, n, n, 0.6);
			ASSERT_EQ(contours.size(), 1u);
			const Contour& c = contours[0];
			EXPECT_EQ(std::min(c.front().x(), c.back().x()), 0.0);
			EXPECT_EQ(std::max(c.front().x(), c.back().x()), 6.0);
			EXPECT_NEAR(c.front().y(), 5.1, 1e-6);
			EXPECT_NEAR(c.back().y(), 5.1, 1e-6);
			for (size_t i = 1; i + 1 < c.size(); ++i)
				EXPECT_TRUE(c[i].x() > 0 && c[i].x() < 6 && c[i].y() > 0 && c[i].y() < 6) << i;
		}
		// A horizontal band seen from the middle: the line y = 2.5 crosses every column; the scan
		// starts at its left end. A vertical line crossing rows starts at the top.
		std::vector<float> rows(6 * 5), columns(6 * 5);
		for (int y = 0; y < 5; ++y)
			for (int x = 0; x < 6; ++x)
				rows[size_t(y * 6 + x)] = float(y), columns[size_t(y * 6 + x)] = float(x);
		const auto h = contoursOf(rows, 6, 5, 2.5);
		ASSERT_EQ(h.size(), 1u);
		ASSERT_EQ(h[0].size(), 6u);
		for (const Eigen::Vector2d& p : h[0])
			EXPECT_DOUBLE_EQ(p.y(), 2.5);
		EXPECT_EQ(std::abs(h[0].front().x() - h[0].back().x()), 5.0);
		const auto v = contoursOf(columns, 6, 5, 2.5);
		ASSERT_EQ(v.size(), 1u);
		ASSERT_EQ(v[0].size(), 5u);
		EXPECT_EQ(std::abs(v[0].front().y() - v[0].back().y()), 4.0);
	}

	TEST(MarchingSquaresTest, AWalkThroughASaddleKeepsToTheSegmentOfTheEdgeItCameThrough)
	{
		// Two blobs touching at the corners of one saddle cell: with the saddle's centre below the
		// iso value they stay two closed contours, with it above they merge into one.
		const std::vector<float> low = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
		const auto apart = contoursOf(low, 5, 5, 0.6);
		ASSERT_EQ(apart.size(), 2u);
		for (const Contour& c : apart)
		{
			ASSERT_EQ(c.size(), 5u);
			EXPECT_LT((c.front() - c.back()).norm(), 1e-12);
		}
		const auto joined = contoursOf(low, 5, 5, 0.4);
		ASSERT_EQ(joined.size(), 1u);
		EXPECT_EQ(joined[0].size(), 9u);
		EXPECT_LT((joined[0].front() - joined[0].back()).norm(), 1e-12);
	}

	TEST(MarchingSquaresTest, ContoursAreAppendedAndMappedThroughOffsetAndScale)
	{
		const std::vector<float> grid = {0, 0, 0, 0, 1, 0, 0, 0, 0};
		std::vector<Contour> out;
		MarchingSquares::run<float>(grid.data(), 3, 3, 0.5, out, Eigen::Vector2d::Zero(), Eigen::Vector2d::Ones());
		MarchingSquares::run<float>(grid.data(), 3, 3, 0.5, out, Eigen::Vector2d(10, -2), Eigen::Vector2d(2, 0.5));
		ASSERT_EQ(out.size(), 2u);
		expectPoints(out[1], {{11, -1.5}, {12, -1.75}, {13, -1.5}, {12, -1.25}, {11, -1.5}}, 1e-12, "mapped");
		// A null grid and an empty one leave the list as it is.
		MarchingSquares::run<float>(nullptr, 3, 3, 0.5, out, Eigen::Vector2d::Zero(), Eigen::Vector2d::Ones());
		EXPECT_EQ(out.size(), 2u);
	}

	TEST(MarchingSquaresTest, ConcentricRingsGiveOneClosedContourEachOnTheirCircles)
	{
		// A radial ramp: iso values 3 and 6 give circles whose crossings lie close to the radius
		// (linear interpolation of a radial distance errs by well under a tenth of a pixel).
		const int n = 21;
		std::vector<float> grid(n * n);
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
				grid[size_t(y * n + x)] = float(std::hypot(x - 10.0, y - 10.0));
		std::vector<Contour> out;
		MarchingSquares::run<float>(grid.data(), n, n, 3.0, out, Eigen::Vector2d::Zero(), Eigen::Vector2d::Ones());
		MarchingSquares::run<float>(grid.data(), n, n, 6.0, out, Eigen::Vector2d::Zero(), Eigen::Vector2d::Ones());
		ASSERT_EQ(out.size(), 2u);
		for (int k = 0; k < 2; ++k)
		{
			const double r = k == 0 ? 3.0 : 6.0;
			EXPECT_LT((out[size_t(k)].front() - out[size_t(k)].back()).norm(), 1e-12);
			for (const Eigen::Vector2d& p : out[size_t(k)])
				EXPECT_NEAR((p - Eigen::Vector2d(10, 10)).norm(), r, 0.1);
		}
	}
}
