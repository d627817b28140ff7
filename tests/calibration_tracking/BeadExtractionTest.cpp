// Bead extraction on drawn projections: every bead found at its sub-pixel centre and radius and
// nothing else, beads outside the size range left out silently, the same list on 1 and 8 threads,
// masks; the per-circle tests and the overlap removal as tables on given circles.
#include "calibration/PointExtraction.h"
#include "host/core/LogCapture.h"
#include "host/lib/ExplicitMask.h"
#include "tests/calibration_tracking/BeadImages.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;
	using namespace Kestrion::CT::TrackingTest;

	using PointList = PointExtraction::PointList;

	/// The calibration's defaults: diameters 7 and 30, gradient 0.08, iso 0.8, contrast 0.05.
	int extract(const MemImage& image, PointList& points, const Mask* mask = nullptr, bool enhance = false)
	{
		return PointExtraction::extractPoints(&image, points, 7, 30, 0.08, 0.8, 0.05, true, enhance, mask);
	}

	double intensityRamp(int x, int y) { return 20000.0 + 8.0 * x + 4.0 * y; }

	/// Radii 4 to 12 at sub-pixel centres, and the two outside the range (3.3 and 15.5).
	std::vector<Disc> scatteredBeads()
	{
		const double radii[9] = {4.0, 5.2, 6.0, 7.45, 8.5, 9.3, 10.25, 11.1, 12.0};
		std::vector<Disc> discs;
		for (int k = 0; k < 9; ++k)
			discs.push_back({Eigen::Vector2d(120 + 95 * k + 0.37 * k, 200 + 70 * (k % 3) + 0.23 * (k % 5) + 0.11), radii[k]});
		return discs;
	}
	const Disc tooSmall{{300.6, 700.4}, 3.3};
	const Disc tooLarge{{600.25, 700.7}, 15.5};

	void expectFound(const PointList& points, const std::vector<Disc>& discs)
	{
		ASSERT_EQ(points.size(), discs.size());
		for (const Disc& d : discs)
		{
			const auto nearest = std::min_element(points.begin(), points.end(), [&](const auto& a, const auto& b) {
				return std::hypot(a.x - d.centre.x(), a.y - d.centre.y()) < std::hypot(b.x - d.centre.x(), b.y - d.centre.y());
			});
			EXPECT_LT(std::hypot(nearest->x - d.centre.x(), nearest->y - d.centre.y()), 0.3) << "radius " << d.radius;
			EXPECT_NEAR(nearest->size, d.radius, 0.5) << "radius " << d.radius;
		}
	}

	TEST(BeadExtractionTest, EveryBeadIsFoundAtItsCentreAndNothingElse)
	{
		std::vector<Disc> discs = scatteredBeads();
		std::vector<Disc> drawn = discs;
		drawn.push_back(tooSmall);
		drawn.push_back(tooLarge);
		const auto image = drawBeads(1024, 1024, drawn, 9000, intensityRamp);
		PointList points;
		Log::Capture capture(Log::Warning);
		EXPECT_EQ(extract(*image, points), int(discs.size()));
		expectFound(points, discs);
		// The sizes outside the range are left out without a message.
		EXPECT_TRUE(capture.entries().empty());
		// Tracks number the list from its end.
		for (size_t i = 0; i < points.size(); ++i)
			EXPECT_EQ(points[i].track, int(points.size() - 1 - i));

		// The same frame on 1 and 8 threads gives the same list.
		const int threads = omp_get_max_threads();
		omp_set_num_threads(1);
		PointList single;
		extract(*image, single);
		omp_set_num_threads(8);
		PointList eight;
		extract(*image, eight);
		omp_set_num_threads(threads);
		ASSERT_EQ(single.size(), eight.size());
		for (size_t i = 0; i < single.size(); ++i)
		{
			EXPECT_EQ(single[i].x, eight[i].x);
			EXPECT_EQ(single[i].y, eight[i].y);
			EXPECT_EQ(single[i].size, eight[i].size);
			EXPECT_EQ(single[i].track, eight[i].track);
		}
	}

	TEST(BeadExtractionTest, MasksContrastEnhancementAndFramesWithoutBeads)
	{
		const std::vector<Disc> discs = {{{60.3, 64.6}, 6.0}, {{180.7, 60.2}, 8.0}};
		const auto image = drawBeads(256, 128, discs, 9000, intensityRamp);
		// A mask that leaves out the right half: only the left bead.
		ExplicitMask mask(Eigen::Vector3i(256, 128, 1), 0);
		for (int y = 0; y < 128; ++y)
			for (int x = 0; x < 128; ++x)
				mask.setValue(Eigen::Vector3i(x, y, 0), 1);
		PointList masked;
		EXPECT_EQ(extract(*image, masked, &mask), 1);
		expectFound(masked, {discs[0]});
		// Contrast enhancement keeps the beads.
		PointList enhanced;
		EXPECT_EQ(extract(*image, enhanced, nullptr, true), 2);
		expectFound(enhanced, discs);
		// A frame without beads appends nothing and returns the list's length; entries already in
		// the list are renumbered with the rest.
		const auto empty = drawBeads(128, 128, {}, 0, intensityRamp);
		PointList existing = {{10, 10, 2, 7}, {50, 50, 2, 9}};
		EXPECT_EQ(extract(*empty, existing), 2);
		EXPECT_EQ(existing[0].track, 1);
		EXPECT_EQ(existing[1].track, 0);
		PointList none;
		EXPECT_EQ(PointExtraction::extractPoints(nullptr, none, 7, 30, 0.08, 0.8, 0.05, true, false, nullptr), 0);
	}

	TEST(BeadExtractionTest, PerCircleTestsInTheirOrder)
	{
		// A flat 1000 with a dark disc of 200 (radius 6) at (40, 40): its ring is bright.
		// A second one at (4, 64) lies partly outside the image, and so do some of its ring samples.
		auto image = drawBeads(128, 128, {{{40, 40}, 6.0}, {{4, 64}, 6.0}}, 800, [](int, int) { return 1000.0; });
		struct Case
		{
			const char* name;
			Eigen::Vector2d centre;
			double radius, contrast;
			bool kept;
			const char* message; ///< the start of the warning, or null for none
		};
		const char* border = "Discarding point close to image border (";
		const char* ring = "Discarding point with bad border contrast (";
		const Case cases[] = {
			{"exactly r/2 from the left border", {3, 100}, 6, 0, true, nullptr},
			{"exactly r/2 from the bottom border", {64, 123}, 8, 0, true, nullptr},
			{"closer to the left border", {2.99, 100}, 6, 0, false, border},
			{"closer to the right border", {124.01, 64}, 6, 0, false, border},
			{"radius 3.5", {64, 64}, 3.5, 0, true, nullptr},
			{"radius 15", {64, 64}, 15, 0, true, nullptr},
			{"radius 3.49", {64, 64}, 3.49, 0, false, nullptr},
			{"radius 15.01", {64, 64}, 15.01, 0, false, nullptr},
			{"oversized with a dark ring", {80, 80}, 20, 0.05, false, ring},
			{"flat surroundings fail the ring test", {80, 80}, 10, 0.05, false, ring},
			{"contrast 0 turns the ring test off", {80, 80}, 10, 0, true, nullptr},
			{"a bead with a bright ring", {40, 40}, 6, 0.05, true, nullptr},
			{"ring samples outside the image are skipped", {4, 64}, 6, 0.05, true, nullptr},
		};
		for (const Case& c : cases)
		{
			Log::Capture capture;
			EXPECT_EQ(PointExtraction::acceptCircle(*image, c.centre, c.radius, 3.5, 15, c.contrast), c.kept) << c.name;
			const auto warnings = capture.entries(PointExtraction::logCategory, Log::Warning);
			if (!c.message)
				EXPECT_TRUE(warnings.empty()) << c.name;
			else
			{
				ASSERT_EQ(warnings.size(), 1u) << c.name;
				EXPECT_EQ(warnings[0].message.rfind(c.message, 0), 0u) << c.name << ": " << warnings[0].message;
			}
		}
		// The messages' numbers in the default format; the ring message ends with its advice.
		Log::Capture capture;
		PointExtraction::acceptCircle(*image, {2.99, 100}, 6, 3.5, 15, 0);
		PointExtraction::acceptCircle(*image, {80, 80}, 20, 3.5, 15, 0.05);
		EXPECT_EQ(capture.count("Discarding point close to image border (2.99,100,6)"), 1u);
		EXPECT_EQ(capture.count("Discarding point with bad border contrast (80,80,20). If wrong, try to tune Point Contrast parameter"), 1u);
	}

	TEST(BeadExtractionTest, OverlappingPairsAreRemovedTogether)
	{
		struct Case
		{
			const char* name;
			PointList points;
			std::vector<int> keptTracks;
			size_t warnings;
		};
		const Case cases[] = {
			{"second and third of four", {{10, 10, 3, 0}, {50, 50, 5, 0}, {54, 50, 3, 0}, {90, 90, 3, 0}}, {3, 0}, 1},
			{"three mutual overlaps", {{10, 10, 5, 0}, {13, 10, 5, 0}, {10, 13, 5, 0}}, {}, 3},
			{"distance equal to both radii", {{10, 10, 4, 0}, {14, 10, 4, 0}}, {1, 0}, 0},
			{"one radius reaches", {{10, 10, 2, 0}, {14, 10, 4.5, 0}}, {}, 1},
		};
		for (const Case& c : cases)
		{
			PointList points = c.points;
			Log::Capture capture;
			PointExtraction::numberPoints(points);
			EXPECT_EQ(PointExtraction::removeOverlappingPoints(points), int(c.keptTracks.size())) << c.name;
			std::vector<int> tracks;
			for (const auto& p : points)
				tracks.push_back(p.track);
			EXPECT_EQ(tracks, c.keptTracks) << c.name;
			EXPECT_EQ(capture.entries(PointExtraction::logCategory, Log::Warning).size(), c.warnings) << c.name;
		}
		Log::Capture capture;
		PointList pair = {{50, 50, 5, 0}, {54, 50, 3, 0}};
		PointExtraction::removeOverlappingPoints(pair);
		EXPECT_EQ(capture.count("Discarding points that are too close to each other: (50,50,5) and (54,50,3)"), 1u);
	}
}
