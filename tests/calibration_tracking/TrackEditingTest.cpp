// Track editing: short-track removal, joins, the geometric order (and its sort with a comparison
// that is not a strict order), conic completion with mirrored points, points without a track.
#include "calibration/AnyOrderSort.h"
#include "host/core/LogCapture.h"
#include "tests/calibration_tracking/TrackingFixtures.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <random>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;
	using namespace Kestrion::CT::TrackingTest;

	/// Frames with one detection of each id in `ids` per frame, at x = id, y = frame.
	PointLists framesWithIds(int frames, std::initializer_list<int> ids)
	{
		PointLists points(static_cast<size_t>(frames));
		for (int f = 0; f < frames; ++f)
			for (int id : ids)
				points[size_t(f)].push_back(point(id, f, id));
		return points;
	}

	TEST(TrackEditingTest, RemoveIncompleteTracksCases)
	{
		struct Case
		{
			const char* name;
			PointLists points;
			int minTrackLength;
			int expected;
			std::set<int> ids;
			size_t removed;
		};
		PointLists shortTrack = framesWithIds(4, {0, 1});
		shortTrack[1].push_back(point(9, 9, 2));
		const Case cases[] = {
			{"ids 0, 2, 5 long enough", framesWithIds(3, {0, 2, 5}), 2, 3, {0, 1, 2}, 0},
			{"min length 0 keeps ids and gaps", framesWithIds(2, {0, 2, 5}), 0, 6, {0, 2, 5}, 0},
			{"negative min length", framesWithIds(2, {1, 3}), -4, 4, {1, 3}, 0},
			{"threshold is the frame count", framesWithIds(3, {0, 1}), 5, 2, {0, 1}, 0},
			{"a one-detection track goes", shortTrack, 2, 2, {0, 1}, 1},
			{"no detections", PointLists(3), 2, 0, {}, 0},
			{"a huge id is renumbered", framesWithIds(2, {0, 2000000000}), 2, 2, {0, 1}, 0},
		};
		for (const Case& c : cases)
		{
			PointLists points = c.points;
			PointLists removed(points.size());
			EXPECT_EQ(PointExtraction::removeIncompleteTracks(points, c.minTrackLength, &removed), c.expected) << c.name;
			EXPECT_EQ(idsOf(points), c.ids) << c.name;
			EXPECT_EQ(detections(removed), c.removed) << c.name;
		}
		// The removed detections keep their old id, and arrive per frame in reverse list order.
		PointLists points = {{point(0, 0, 7), point(1, 0, 3), point(2, 0, 8)}, {point(0, 1, 3)}};
		PointLists removed(2);
		EXPECT_EQ(PointExtraction::removeIncompleteTracks(points, 2, &removed), 1);
		ASSERT_EQ(removed[0].size(), 2u);
		EXPECT_EQ(removed[0][0].track, 8);
		EXPECT_EQ(removed[0][1].track, 7);
		EXPECT_EQ(points[0].size(), 1u);
		EXPECT_EQ(points[0][0].track, 0);
	}

	TEST(TrackEditingTest, JoinTracksCases)
	{
		struct Case
		{
			const char* name;
			std::vector<std::vector<int>> groups;
			std::vector<int> expected; ///< new id of the detections of old ids 2, 4, 7, 9
			int count;
		};
		const Case cases[] = {
			{"no groups only renumbers", {}, {0, 1, 2, 3}, 4},
			{"groups in order see earlier ones", {{4, 7}, {2, 4}}, {0, 0, 0, 1}, 2},
			{"a group of one id", {{7}}, {0, 1, 2, 3}, 4},
			{"later ids of a group", {{9, 2, 7}}, {1, 0, 1, 1}, 2},
		};
		for (const Case& c : cases)
		{
			PointLists points = {{point(0, 0, 2), point(1, 0, 4)}, {point(2, 1, 7), point(3, 1, 9)}};
			EXPECT_EQ(PointExtraction::joinTracks(points, c.groups), c.count) << c.name;
			EXPECT_EQ((std::vector<int>{points[0][0].track, points[0][1].track, points[1][0].track, points[1][1].track}), c.expected) << c.name;
		}
		PointLists none;
		EXPECT_EQ(PointExtraction::joinTracks(none, {{0, 1}}), 0);
		PointLists empty(3);
		EXPECT_EQ(PointExtraction::joinTracks(empty, {}), 0);
	}

	TEST(TrackEditingTest, SortTracksByMeanRowAndCircularOrder)
	{
		// Mean y 10, 30, 20: descending gives 30 -> 0, 20 -> 1, 10 -> 2; ascending the reverse.
		PointLists points = {{point(0, 8, 0), point(0, 28, 1), point(0, 18, 2)}, {point(1, 12, 0), point(1, 32, 1), point(1, 22, 2)}};
		PointLists descending = points;
		PointExtraction::sortTracks(descending, true, false);
		EXPECT_EQ(trackAt(descending, 0, 0, 28), 0);
		EXPECT_EQ(trackAt(descending, 0, 0, 18), 1);
		EXPECT_EQ(trackAt(descending, 1, 1, 12), 2);
		PointLists ascending = points;
		PointExtraction::sortTracks(ascending, false, false);
		EXPECT_EQ(trackAt(ascending, 0, 0, 8), 0);
		EXPECT_EQ(trackAt(ascending, 0, 0, 28), 2);

		// Circular: two tracks whose means lie 40 pixels apart are ordered by the angle of their
		// first detection about their mean (whatever `descending` says); 60 pixels apart by mean y.
		auto twoTracks = [](double apart) {
			// Track 0: mean (0, 0), first detection straight below it (angle +pi/2); track 1: mean
			// (apart, 0) with a small y offset, first detection to its right (angle 0).
			return PointLists{{point(0, 10, 0), point(apart + 10, 1, 1)}, {point(0, -10, 0), point(apart - 10, 1, 1)}};
		};
		for (bool descendingOrder : {true, false})
		{
			PointLists near = twoTracks(40);
			PointExtraction::sortTracks(near, descendingOrder, true);
			EXPECT_EQ(trackAt(near, 0, 0, 10), 1) << descendingOrder;
			EXPECT_EQ(trackAt(near, 0, 50, 1), 0) << descendingOrder;
			PointLists far = twoTracks(60);
			PointExtraction::sortTracks(far, descendingOrder, true);
			// Mean y 0 against 1.
			EXPECT_EQ(trackAt(far, 0, 0, 10), descendingOrder ? 1 : 0) << descendingOrder;
		}
	}

	TEST(TrackEditingTest, TheCircularComparisonNeedNotBeTransitiveAndTheSortStaysSafe)
	{
		// A: mean (0, 0); B: mean (45, 10); C: mean (90, 20). A-B and B-C are near (angles), A-C is
		// far (mean y). First detections make A before B and B before C by angle, while mean y (descending)
		// puts C before A: a cycle.
		auto track = [](double mx, double my, double angle, int id, PointLists& points) {
			const double r = 5;
			points[0].push_back(point(mx + r * std::cos(angle), my + r * std::sin(angle), id));
			points[1].push_back(point(mx - r * std::cos(angle), my - r * std::sin(angle), id));
		};
		for (int rotation = 0; rotation < 3; ++rotation)
		{
			PointLists points(2);
			const double angles[3] = {-2.0, 0.0, 2.0};
			const double mx[3] = {0, 45, 90}, my[3] = {0, 10, 20};
			for (int k = 0; k < 3; ++k)
			{
				const int i = (k + rotation) % 3;
				track(mx[i], my[i], angles[i], k, points);
			}
			PointExtraction::sortTracks(points, true, true);
			EXPECT_EQ(idsOf(points), (std::set<int>{0, 1, 2})) << rotation;
			for (const auto& frame : points)
				EXPECT_EQ(frame.size(), 3u);
		}
	}

	TEST(TrackEditingTest, TheSafeSortIsThePlainSortForAStrictOrderAndAPermutationOtherwise)
	{
		std::mt19937 random(7);
		for (int n : {0, 1, 2, 3, 7, 64, 257})
		{
			std::vector<int> values(static_cast<size_t>(n));
			std::iota(values.begin(), values.end(), 0);
			std::shuffle(values.begin(), values.end(), random);
			std::vector<int> expected = values;
			std::sort(expected.begin(), expected.end(), std::greater<>());
			sortWithAnyComparator(values, std::greater<>());
			EXPECT_EQ(values, expected) << n;
		}
		// Equal keys keep their input order.
		std::vector<std::pair<int, int>> pairs = {{1, 0}, {0, 1}, {1, 2}, {0, 3}, {1, 4}};
		sortWithAnyComparator(pairs, [](const auto& a, const auto& b) { return a.first < b.first; });
		EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{0, 1}, {0, 3}, {1, 0}, {1, 2}, {1, 4}}));
		// Rock, paper, scissors, and a comparison that answers true for everything.
		for (int n : {3, 10, 100})
		{
			std::vector<int> values(static_cast<size_t>(n));
			std::iota(values.begin(), values.end(), 0);
			std::vector<int> sorted = values;
			sortWithAnyComparator(sorted, [](int a, int b) { return (b - a + 3) % 3 == 1; });
			std::vector<int> always = values;
			sortWithAnyComparator(always, [](int, int) { return true; });
			for (std::vector<int>* v : {&sorted, &always})
			{
				std::sort(v->begin(), v->end());
				EXPECT_EQ(*v, values) << n;
			}
		}
	}

	/// A track of `n` detections on the ellipse of centre c and half axes (a, b) rotated by phi,
	/// starting at angle t0 and stepping by dt.
	std::vector<PointInfo> ellipseTrack(const Eigen::Vector2d& c, double a, double b, double phi, double t0, double dt, int n, int id)
	{
		std::vector<PointInfo> out;
		for (int k = 0; k < n; ++k)
		{
			const double t = t0 + k * dt;
			const Eigen::Vector2d local(a * std::cos(t), b * std::sin(t));
			const Eigen::Vector2d p = c + Eigen::Rotation2Dd(phi) * local;
			out.push_back(point(p.x(), p.y(), id, 3.0 + id));
		}
		return out;
	}

	TEST(TrackEditingTest, MirrorsLieAtTwiceTheEllipseCentreMinusThePoint)
	{
		struct Ellipse
		{
			Eigen::Vector2d c;
			double a, b, phi;
			int n;
		};
		const Ellipse ellipses[] = {{{256, 200}, 150, 40, 0.05, 5}, {{300, 260}, 120, 30, -0.1, 5}, {{200, 150}, 100, 25, 0.0, 2}};
		PointLists points(5);
		std::vector<std::vector<PointInfo>> tracks;
		for (int id = 0; id < 3; ++id)
		{
			const Ellipse& e = ellipses[id];
			tracks.push_back(ellipseTrack(e.c, e.a, e.b, e.phi, 0.3, 0.5, e.n, id));
			for (int k = 0; k < e.n; ++k)
				points[size_t(k)].push_back(tracks.back()[size_t(k)]);
		}
		PointExtraction::addPointsOnEllipsoid(points, {}, false, true, false, 1e-4f, 0.5f);
		// 5, 5 and 2 detections: 5 frames appended holding 3, 3, 2, 2, 2 mirrors.
		ASSERT_EQ(points.size(), 10u);
		const size_t expectedCounts[5] = {3, 3, 2, 2, 2};
		for (int k = 0; k < 5; ++k)
			EXPECT_EQ(points[size_t(5 + k)].size(), expectedCounts[k]) << k;
		// The two five-point tracks determine their conics: every mirror is 2c - p, backwards.
		for (int id = 0; id < 2; ++id)
			for (int k = 0; k < 5; ++k)
			{
				const PointInfo& m = points[size_t(5 + k)][size_t(id)];
				const PointInfo& p = tracks[size_t(id)][size_t(4 - k)];
				EXPECT_NEAR(m.x, 2 * ellipses[id].c.x() - p.x, 1e-9) << id << " " << k;
				EXPECT_NEAR(m.y, 2 * ellipses[id].c.y() - p.y, 1e-9) << id << " " << k;
				EXPECT_EQ(m.size, p.size);
				EXPECT_EQ(m.track, id);
			}
	}

	TEST(TrackEditingTest, FlatTracksGetNoConicAndDeletedPointsOnAConicAreAdded)
	{
		PointLists points(6);
		const auto ring = ellipseTrack({100, 100}, 60, 20, 0.0, 0.1, 0.6, 6, 0);
		for (int k = 0; k < 6; ++k)
		{
			points[size_t(k)].push_back(ring[size_t(k)]);
			points[size_t(k)].push_back(point(10.0 * k, 50.0 + 0.1 * k, 1)); // y variance far below 1
		}
		// One deleted detection on the ellipse (frame 2), one well off it (frame 3).
		PointLists deleted(6);
		const auto extra = ellipseTrack({100, 100}, 60, 20, 0.0, 4.0, 1.0, 1, -1);
		deleted[2].push_back(extra[0]);
		deleted[3].push_back(point(100, 100, -1));
		Log::Capture capture(Log::Debug);
		PointExtraction::addPointsOnEllipsoid(points, deleted, true, true, false, 1e-4f, 0.5f);
		EXPECT_EQ(points[2].size(), 3u);
		EXPECT_EQ(points[2].back().track, 0);
		EXPECT_EQ(points[3].size(), 2u);
		EXPECT_TRUE(capture.contains("Adding point ("));
		EXPECT_TRUE(capture.contains("Track 1: mean = "));
		// Only the ellipse's track makes mirrors: 7 frames of one mirror each.
		ASSERT_EQ(points.size(), 13u);
		for (size_t f = 6; f < 13; ++f)
		{
			ASSERT_EQ(points[f].size(), 1u);
			EXPECT_EQ(points[f][0].track, 0);
		}
		// Empty lists: nothing happens, no frame appended.
		PointLists empty;
		PointExtraction::addPointsOnEllipsoid(empty, {}, true, true, true, 1e-4f, 0.5f);
		EXPECT_TRUE(empty.empty());
	}

	TEST(TrackEditingTest, DuplicateMirrorsAreRemovedWhereTheTrackAlreadyHasAPoint)
	{
		// A track that covers the whole ellipse: every mirror falls onto an opposite detection when
		// the samples are symmetric, so all are removed; without the switch all stay.
		PointLists points(8);
		const auto full = ellipseTrack({100, 100}, 60, 20, 0.0, 0.0, std::numbers::pi / 4, 8, 0);
		for (int k = 0; k < 8; ++k)
			points[size_t(k)].push_back(full[size_t(k)]);
		PointLists kept = points;
		PointExtraction::addPointsOnEllipsoid(kept, {}, false, true, false, 1e-4f, 0.5f);
		EXPECT_EQ(kept.size(), 16u);
		PointExtraction::addPointsOnEllipsoid(points, {}, false, true, true, 1e-4f, 0.5f);
		EXPECT_EQ(points.size(), 8u);
	}

	TEST(TrackEditingTest, PointsWithoutATrackAreRemovedWithAWarning)
	{
		PointLists points = {{point(0, 0, 0), point(5, 5, -1)}, {point(0, 1, 0), point(6, 6, -3)}};
		PointLists removed(2);
		Log::Capture capture;
		EXPECT_EQ(PointExtraction::removeIncompleteTracks(points, 2, &removed), 1);
		EXPECT_EQ(capture.count("2 points without a track (negative track id) were removed"), 1u);
		EXPECT_EQ(detections(points), 2u);
		EXPECT_EQ(detections(removed), 2u);
		for (auto* edit : {+[](PointLists& p) { PointExtraction::joinTracks(p, {}); }, +[](PointLists& p) { PointExtraction::sortTracks(p, true, true); },
				 +[](PointLists& p) { PointExtraction::addPointsOnEllipsoid(p, {}, false, true, false, 1e-4f, 0.5f); }})
		{
			PointLists withNegative = {{point(0, 0, 0), point(5, 5, -1)}, {point(0, 1, 0)}};
			edit(withNegative);
			EXPECT_EQ(withNegative[0].size(), 1u);
			EXPECT_EQ(withNegative[0][0].track, 0);
		}
	}
}
