// Bead tracking: the edge cases of the stages as one table, the frame-to-frame linking against a
// dense distance-matrix reference on random frames, the join stage (gaps, full turns, the two
// distance tests), removeBigPoints' window and isConvex.
#include "host/core/LogCapture.h"
#include "tests/calibration_tracking/TrackingFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <limits>
#include <random>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;
	using namespace Kestrion::CT::TrackingTest;

	/// The arguments the calibration passes (threshold, min length and tolerance of the defaults).
	std::pair<int, PointLists> trackAsCalibration(PointLists& points, double threshold = 10, bool join = true)
	{
		return PointExtraction::trackPoints(points, threshold, true, 2, 4, true, join, false, true, false);
	}

	struct Stages
	{
		bool gaps, link, join;
	};

	std::pair<int, PointLists> trackPoints(PointLists& points, Stages s, int minTrackLength = 2, double threshold = 10)
	{
		return PointExtraction::trackPoints(points, threshold, true, minTrackLength, 4, s.link, s.join, false, s.gaps, false);
	}

	TEST(PointTrackingTest, EdgeCasesOfTheStages)
	{
		struct Case
		{
			const char* name;
			PointLists points;
			Stages stages;
			int count;
			size_t removed;        ///< detections in the removed lists
			size_t removedLists;   ///< number of removed lists
		};
		const Stages gapsOnly{true, false, false}, linkOnly{false, true, false}, all{true, true, true};
		// Two tracks whose last positions are both nearest to one detection of frame 1.
		const PointLists contested = {{point(0, 0), point(4, 0)}, {point(2, 0)}, {point(0, 1), point(4, 1)}};
		const PointLists atThreshold = {{point(0, 0)}, {point(10, 0)}};
		const Case cases[] = {
			{"no frames", {}, all, 0, 0, 0},
			{"all frames empty", PointLists(3), all, 0, 0, 3},
			{"one frame, gap stage on", {{point(0, 0), point(20, 0)}}, all, 0, 2, 1},
			{"one frame, gap stage off", {{point(0, 0), point(20, 0)}}, {false, true, true}, 2, 0, 1},
			{"detection nearest to two tracks", contested, gapsOnly, 2, 1, 3},
			{"exactly the threshold away: gap stage", atThreshold, gapsOnly, 0, 2, 2},
			{"exactly the threshold away: linking", atThreshold, linkOnly, 1, 0, 2},
		};
		for (const Case& c : cases)
		{
			PointLists points = c.points;
			Log::Capture capture(Log::Debug);
			const auto [count, removed] = trackPoints(points, c.stages);
			EXPECT_EQ(count, c.count) << c.name;
			EXPECT_EQ(removed.size(), c.removedLists) << c.name;
			EXPECT_EQ(detections(removed), c.removed) << c.name;
			if (c.points.size() == 3 && !c.points[1].empty())
			{
				EXPECT_EQ(capture.count("Duplicate track assignment. Point 0 in frame 1"), 1u) << c.name;
				ASSERT_EQ(removed[1].size(), 1u);
				EXPECT_EQ(removed[1][0].x, 2.0);
				EXPECT_EQ(removed[1][0].track, -1);
			}
		}
	}

	/// A bead moving by `v` per frame from `p0`, seen in the frames where `seen` is true.
	PointLists movingBead(const Eigen::Vector2d& p0, const Eigen::Vector2d& v, const std::vector<bool>& seen, double size = 5.0)
	{
		PointLists points(seen.size());
		for (size_t f = 0; f < seen.size(); ++f)
			if (seen[f])
			{
				const Eigen::Vector2d p = p0 + double(f) * v;
				points[f].push_back(point(p.x(), p.y(), 0, size));
			}
		return points;
	}

	TEST(PointTrackingTest, GapsAndFullTurnsAreJoined)
	{
		// A bead missing in one frame: one track with the calibration's arguments.
		{
			PointLists points = movingBead({100, 100}, {3, 1}, {true, true, false, true, true, true});
			EXPECT_EQ(trackAsCalibration(points).first, 1);
			EXPECT_EQ(idsOf(points), std::set<int>{0});
			EXPECT_EQ(detections(points), 5u);
			// Without the join stage the linking leaves two pieces.
			PointLists unjoined = movingBead({100, 100}, {3, 1}, {true, true, false, true, true, true});
			EXPECT_EQ(trackAsCalibration(unjoined, 10, false).first, 2);
		}
		// A full turn: seen in frames 5, 6, 7 and then 0, 1, 2 of 8 as one continuous motion.
		{
			PointLists points(8);
			const int order[6] = {5, 6, 7, 0, 1, 2};
			for (int k = 0; k < 6; ++k)
				points[size_t(order[k])].push_back(point(100 + 3 * k, 100 + k, 0, 5));
			EXPECT_EQ(trackAsCalibration(points).first, 1);
			EXPECT_EQ(detections(points), 6u);
			// On a partial arc the frame after the last is not frame 0: two beads stay two tracks.
			PointLists partial(8);
			for (int k = 0; k < 6; ++k)
				partial[size_t(order[k])].push_back(point(100 + 3 * k, 100 + k, 0, 5));
			EXPECT_EQ(PointExtraction::trackPoints(partial, 10, true, 2, 4, true, true, false, true, false, false).first, 2);
			EXPECT_EQ(detections(partial), 6u);
		}
		// A bead seen in every frame is never joined to another track.
		{
			PointLists points = movingBead({100, 100}, {1, 0}, std::vector<bool>(6, true));
			for (size_t f = 0; f < 3; ++f)
				points[f].push_back(point(130 + f, 100, 0, 5));
			EXPECT_EQ(trackAsCalibration(points).first, 2);
		}
	}

	TEST(PointTrackingTest, TheEndVelocityChoosesTheDistanceTest)
	{
		// Track t runs frames 0-2 with velocity v, frame 3 is empty, track u starts in frame 4 at
		// the true continuation pushed 9 pixels aside. The speed-scaled distance test accepts it
		// (11 < 5 x 1.1 x |v|), the extrapolation test does not (9.5 > 2 x size). (3, -1) has
		// v.y <= v.x and takes the extrapolation test; (-3, 1) the distance test. The second case
		// is the first reflected through a point, so only the test differs.
		for (const Eigen::Vector2d& v : {Eigen::Vector2d(3, -1), Eigen::Vector2d(-3, 1)})
		{
			const Eigen::Vector2d p0 = v.x() > 0 ? Eigen::Vector2d(100, 100) : Eigen::Vector2d(200, 200);
			const Eigen::Vector2d d = Eigen::Vector2d(-v.y(), v.x()).normalized();
			PointLists points(7);
			for (int k = 0; k < 3; ++k)
			{
				const Eigen::Vector2d p = p0 + k * v;
				points[size_t(k)].push_back(point(p.x(), p.y(), 0, 2));
			}
			const Eigen::Vector2d q = p0 + 4 * v + 9 * d;
			for (int k = 0; k < 3; ++k)
			{
				const Eigen::Vector2d p = q + k * v;
				points[size_t(4 + k)].push_back(point(p.x(), p.y(), 0, 2));
			}
			const int expected = v.x() > 0 ? 2 : 1;
			EXPECT_EQ(trackAsCalibration(points).first, expected) << v.transpose();
		}
	}

	/// The frame-to-frame linking as a dense distance matrix over the fullest frame, written out.
	void denseLinking(PointLists& points, double threshold)
	{
		int maxPoints = 0;
		for (auto& frame : points)
		{
			for (size_t i = 0; i < frame.size(); ++i)
				frame[i].track = int(i);
			maxPoints = std::max(maxPoints, int(frame.size()));
		}
		const double inf = std::numeric_limits<double>::infinity();
		std::vector<double> matrix(size_t(maxPoints) * size_t(maxPoints));
		int counter = maxPoints;
		for (size_t f = 0; f + 1 < points.size(); ++f)
		{
			std::fill(matrix.begin(), matrix.end(), inf);
			for (size_t i = 0; i < points[f].size(); ++i)
				for (size_t j = 0; j < points[f + 1].size(); ++j)
					matrix[i * size_t(maxPoints) + j] = std::hypot(points[f][i].x - points[f + 1][j].x, points[f][i].y - points[f + 1][j].y);
			for (int j = 0; j < maxPoints; ++j)
			{
				double best = inf;
				int row = 0;
				for (int i = 0; i < maxPoints; ++i)
					if (matrix[size_t(i) * size_t(maxPoints) + size_t(j)] < best)
						best = matrix[size_t(i) * size_t(maxPoints) + size_t(j)], row = i;
				if (best == inf)
				{
					if (size_t(j) < points[f + 1].size() && points[f].empty())
						points[f + 1][size_t(j)].track = counter++;
				}
				else if (best > threshold)
					points[f + 1][size_t(j)].track = counter++;
				else
					points[f + 1][size_t(j)].track = points[f][size_t(row)].track;
			}
		}
	}

	TEST(PointTrackingTest, LinkingWithoutADistanceMatrixEqualsTheDenseMatrix)
	{
		std::mt19937 random(11);
		std::uniform_int_distribution<int> count(0, 40);
		std::uniform_real_distribution<double> coordinate(0, 200);
		for (int trial = 0; trial < 20; ++trial)
		{
			PointLists points(12);
			for (auto& frame : points)
			{
				const int n = trial % 5 == 0 && count(random) < 8 ? 0 : count(random);
				for (int i = 0; i < n; ++i)
					frame.push_back(point(std::round(coordinate(random)), std::round(coordinate(random))));
			}
			PointLists reference = points;
			denseLinking(reference, 15);
			// Linking alone, no removal (min length 0 keeps every id as it is), no sort.
			PointExtraction::trackPoints(points, 15, false, 0, 4, true, false, false, false, false);
			ASSERT_EQ(points.size(), reference.size());
			for (size_t f = 0; f < points.size(); ++f)
			{
				ASSERT_EQ(points[f].size(), reference[f].size()) << trial << " frame " << f;
				for (size_t i = 0; i < points[f].size(); ++i)
					EXPECT_EQ(points[f][i].track, reference[f][i].track) << trial << " frame " << f << " point " << i;
			}
		}
	}

	TEST(PointTrackingTest, ManyBeadsOnEllipsesGiveOneTrackEach)
	{
		// 24 beads on ellipses of a turning phantom, 120 frames, some detections missing. The rows
		// lie far enough apart that no join test can reach a neighbouring bead.
		PointLists points(120);
		for (int b = 0; b < 24; ++b)
			for (int f = 0; f < 120; ++f)
			{
				// Missing detections away from the ends: a lone detection between a gap and the last
				// frame would be a track of one, removed before the join stage.
				if ((f * 7 + b * 3) % 37 == 0 && f > 2 && f < 116)
					continue;
				const double t = 2 * 3.141592653589793 * f / 120 + b * 0.26;
				points[size_t(f)].push_back(point(256 + 150 * std::cos(t), 40 + 50 * b + 10 * std::sin(t), 0, 4));
			}
		const auto [count, removed] = trackAsCalibration(points);
		EXPECT_EQ(count, 24);
		EXPECT_EQ(detections(removed), 0u);
		// Every bead keeps one id, and one bead one id.
		std::map<int, std::set<int>> beadsOfId;
		std::map<int, std::set<int>> idsOfBead;
		for (const auto& frame : points)
			for (const auto& p : frame)
			{
				const int bead = int(std::lround((p.y - 40) / 50.0));
				beadsOfId[p.track].insert(bead);
				idsOfBead[bead].insert(p.track);
			}
		for (const auto& [id, beads] : beadsOfId)
			EXPECT_EQ(beads.size(), 1u) << id;
		for (const auto& [bead, ids] : idsOfBead)
			EXPECT_EQ(ids.size(), 1u) << bead;
	}

	TEST(PointTrackingTest, RemoveBigPointsUsesACircularWindowOfTwentyOneFrames)
	{
		auto frames = [](int n) {
			PointLists points(static_cast<size_t>(n));
			for (int f = 0; f < n; ++f)
				points[size_t(f)].push_back(PointInfo{10, 10, 1.0, 0});
			points[0][0].size = 1.3;
			return points;
		};
		{
			PointLists points = frames(30);
			Log::Capture capture;
			PointExtraction::removeBigPoints(points, 1.2);
			EXPECT_TRUE(points[0].empty());
			EXPECT_EQ(capture.count("1 points were removed due to large radius"), 1u);
		}
		// Frames 11 to 19 lie outside frame 0's window (20 .. 29, 0 .. 10): large sizes there do
		// not save it; a large size in frame 10 or frame 20 does.
		struct Case
		{
			int frame;
			bool removed;
		};
		for (const Case c : {Case{11, true}, Case{19, true}, Case{10, false}, Case{20, false}})
		{
			PointLists points = frames(30);
			points[size_t(c.frame)][0].size = 5.0;
			PointExtraction::removeBigPoints(points, 1.2);
			EXPECT_EQ(points[0].empty(), c.removed) << c.frame;
		}
		// One frame: the window is that frame, and a detection alone on its track stays.
		PointLists single = {{PointInfo{0, 0, 9.0, 0}, PointInfo{5, 5, 1.0, 1}}};
		PointExtraction::removeBigPoints(single, 1.0);
		EXPECT_EQ(single[0].size(), 2u);
		PointLists none;
		PointExtraction::removeBigPoints(none, 1.2);
	}

	TEST(PointTrackingTest, IsConvexCases)
	{
		using Paths = PointExtraction::TrackPaths;
		auto path = [](std::initializer_list<Eigen::Vector2d> ps) {
			std::vector<std::pair<Eigen::Vector2d, int>> out;
			int f = 0;
			for (const auto& p : ps)
				out.emplace_back(p, f++);
			return out;
		};
		// The upper and lower halves of a hexagon traversed in one sense.
		const Paths paths = {path({{0, 0}, {1, -1}, {2, -1}}), path({{3, 0}, {2, 1}, {1, 1}}), path({{0, 0}}), path({}),
			path({{3, 0}, {1, 1}, {2, 1}})};
		struct Case
		{
			const char* name;
			std::vector<int> a, b;
			bool convex;
		};
		const Case cases[] = {
			{"hexagon", {0}, {1}, true},
			{"fewer than three positions repeat a vertex", {2}, {1}, false},
			{"empty selection", {3}, {1}, false},
			{"nothing selected", {}, {1}, false},
			{"edges cross", {0}, {4}, false},
			{"ids outside the paths", {0}, {9}, false},
		};
		for (const Case& c : cases)
			EXPECT_EQ(PointExtraction::isConvex(c.a, c.b, paths), c.convex) << c.name;
	}
}
