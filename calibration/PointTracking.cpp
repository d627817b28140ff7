// Bead tracking of the calibration: links the detections of one bead through the frames.
#include "calibration/PointExtraction.h"
#include "host/core/Log.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace Kestrion::CT
{
	namespace
	{
		using PointInfo = PointExtraction::PointInfo;
		using PointList = PointExtraction::PointList;
		using PointLists = PointExtraction::PointLists;

		double distance(const PointInfo& a, const PointInfo& b) { return std::hypot(a.x - b.x, a.y - b.y); }

		struct TrackPoint
		{
			int id;
			int frame;
			int index;
		};

		/// Gap-tolerant building: every track follows the nearest detection of a later frame within
		/// the matching distance and the frame tolerance; a detection claimed by two tracks joins none.
		void buildTracksWithGaps(PointLists& points, PointLists& removed, double matchingThreshold, int minTrackLength, int pointTolerance)
		{
			const int F = int(points.size());
			std::vector<std::vector<TrackPoint>> tracks;
			int counter = int(points[0].size());
			for (int k = 0; k < counter; ++k)
				tracks.push_back({{k, 0, k}});
			for (int f = 1; f < F; ++f)
			{
				const PointList& frame = points[size_t(f)];
				std::vector<std::vector<size_t>> candidates(frame.size());
				if (!frame.empty())
					for (size_t t = 0; t < tracks.size(); ++t)
					{
						const TrackPoint& last = tracks[t].back();
						const PointInfo& p = points[size_t(last.frame)][size_t(last.index)];
						size_t nearest = 0;
						double best = std::numeric_limits<double>::infinity();
						for (size_t k = 0; k < frame.size(); ++k)
						{
							const double d = distance(p, frame[k]);
							if (d < best)
								best = d, nearest = k;
						}
						if (best < matchingThreshold && f - last.frame <= pointTolerance)
							candidates[nearest].push_back(t);
					}
				for (size_t k = 0; k < frame.size(); ++k)
				{
					if (candidates[k].empty())
						tracks.push_back({{counter++, f, int(k)}});
					else if (candidates[k].size() == 1)
					{
						std::vector<TrackPoint>& track = tracks[candidates[k].front()];
						track.push_back({track.front().id, f, int(k)});
					}
					else
						Log::logLazy(Log::Debug, PointExtraction::logCategory, [&] {
							std::ostringstream s;
							s << "Duplicate track assignment. Point " << k << " in frame " << f;
							return s.str();
						});
				}
			}
			for (auto& frame : points)
				for (auto& p : frame)
					p.track = -1;
			for (const auto& track : tracks)
				if (!(int(track.size()) < minTrackLength))
					for (const TrackPoint& tp : track)
						points[size_t(tp.frame)][size_t(tp.index)].track = tp.id;
			for (size_t f = 0; f < points.size(); ++f)
			{
				PointList& frame = points[f];
				for (size_t i = frame.size(); i-- > 0;)
					if (frame[i].track == -1)
					{
						removed[f].push_back(frame[i]);
						frame.erase(frame.begin() + std::ptrdiff_t(i));
					}
			}
		}

		/// Frame-to-frame linking: every detection of frame f + 1 takes the track of its nearest
		/// detection of frame f within the matching distance, or a new one. Each detection is matched
		/// by a search over the previous frame alone, so memory stays linear in the detections.
		void linkConsecutiveFrames(PointLists& points, double matchingThreshold, int maxPoints)
		{
			int counter = maxPoints;
			for (size_t f = 0; f + 1 < points.size(); ++f)
			{
				const PointList& previous = points[f];
				PointList& frame = points[f + 1];
				for (size_t j = 0; j < frame.size() && int(j) < maxPoints; ++j)
				{
					double best = std::numeric_limits<double>::infinity();
					size_t nearest = 0;
					for (size_t i = 0; i < previous.size(); ++i)
					{
						const double d = distance(previous[i], frame[j]);
						if (d < best)
							best = d, nearest = i;
					}
					if (best == std::numeric_limits<double>::infinity())
					{
						if (previous.empty())
							frame[j].track = counter++;
					}
					else if (best > matchingThreshold)
						frame[j].track = counter++;
					else
						frame[j].track = previous[nearest].track;
				}
			}
		}

		struct Record
		{
			double x = -1, y = -1;
			int frame = -1;
			Eigen::Vector2d position() const { return {x, y}; }
		};

		struct Successor
		{
			int track;
			bool sameDirection;
		};

		using Group = std::vector<Successor>;

		/// The join stage: connects the end of one track to the start of another across at most
		/// pointTolerance missing frames, and joins the chains found. Only on an arc that closes
		/// does the frame after the last one come round to frame 0: on a partial arc the last
		/// frame's beads are other beads, or the same ones seen from far away.
		int joinBrokenTracks(PointLists& points, int n, int pointTolerance, bool checkConvexity, bool closedArc)
		{
			const int F = int(points.size());
			auto prevFrame = [F, closedArc](int f) { return closedArc ? (f - 1 + F) % F : f - 1; };
			auto nextFrame = [F, closedArc](int f) { return closedArc ? (f + 1) % F : (f + 1 < F ? f + 1 : -1); };
			auto pointOf = [&](int frame, int track) -> const PointInfo* {
				if (frame < 0)
					return nullptr;
				for (const PointInfo& p : points[size_t(frame)])
					if (p.track == track)
						return &p;
				return nullptr;
			};

			std::vector<Record> starts(static_cast<size_t>(n)), ends(static_cast<size_t>(n));
			std::vector<char> open(size_t(n), 0), closed(size_t(n), 0);
			std::vector<int> counts(size_t(n), 0);
			for (const auto& frame : points)
				for (const auto& p : frame)
					if (p.track >= 0 && p.track < n)
						++counts[size_t(p.track)];
			for (int t = 0; t < n; ++t)
				if (counts[size_t(t)] == F)
				{
					closed[size_t(t)] = 1;
					starts[size_t(t)].frame = 0;
					ends[size_t(t)].frame = F - 1;
				}
			for (int f = 0; f < F; ++f)
				for (const PointInfo& p : points[size_t(f)])
				{
					const int t = p.track;
					if (t < 0 || t >= n)
						continue;
					if (!pointOf(prevFrame(f), t) && !open[size_t(t)] && !closed[size_t(t)])
					{
						if (starts[size_t(t)].frame == f)
						{
							closed[size_t(t)] = 1;
							continue;
						}
						starts[size_t(t)] = {p.x, p.y, f};
						open[size_t(t)] = 1;
					}
					if (!pointOf(nextFrame(f), t) && open[size_t(t)] && !closed[size_t(t)])
					{
						ends[size_t(t)] = {p.x, p.y, f};
						open[size_t(t)] = 0;
					}
				}

			PointExtraction::TrackPaths paths(static_cast<size_t>(n));
			for (int t = 0; t < n; ++t)
			{
				const int s = starts[size_t(t)].frame, e = ends[size_t(t)].frame;
				if (s < 0 || s > e)
					continue;
				for (int f = s; f <= e; ++f)
					for (const PointInfo& p : points[size_t(f)])
						if (p.track == t)
							paths[size_t(t)].emplace_back(Eigen::Vector2d(p.x, p.y), f);
			}

			std::vector<std::vector<Successor>> candidates(static_cast<size_t>(n));
			for (int t = 0; t < n; ++t)
			{
				const int E = ends[size_t(t)].frame;
				if (E < 0 || closed[size_t(t)])
					continue;
				const PointInfo* qE = pointOf(E, t);
				const PointInfo* qP = pointOf(prevFrame(E), t);
				if (!qE || !qP)
					continue;
				const Eigen::Vector2d v(qE->x - qP->x, qE->y - qP->y);
				for (int u = 0; u < n; ++u)
				{
					const int S = starts[size_t(u)].frame;
					if (u == t || S < 0 || closed[size_t(u)])
						continue;
					const PointInfo* rS = pointOf(S, u);
					const PointInfo* rN = pointOf(nextFrame(S), u);
					if (!rS || !rN)
						continue;
					const Eigen::Vector2d w(rN->x - rS->x, rN->y - rS->y);
					const int gap = closedArc ? (S - E - 1 + F) % F : S - E - 1;
					if (gap < 0)
						continue;
					const Eigen::Vector2d startU = starts[size_t(u)].position(), endT = ends[size_t(t)].position();
					bool near;
					if (v.y() > v.x())
						near = (startU - endT).norm() < (pointTolerance + 1) * 1.1 * std::max(v.norm(), w.norm());
					else
						near = (startU - (endT + gap * v)).norm() < 2 * std::max(qP->size, rN->size);
					if (!near || gap > pointTolerance)
						continue;
					candidates[size_t(t)].push_back({u, checkConvexity ? w.dot(v) > 0 : true});
				}
			}

			const double infinity = std::numeric_limits<double>::infinity();
			std::vector<std::optional<Successor>> successor(static_cast<size_t>(n));
			bool oppositeChosen = false;
			auto gapDistance = [&](int from, int to) { return (starts[size_t(to)].position() - ends[size_t(from)].position()).norm(); };
			for (int t = 0; t < n; ++t)
			{
				if (candidates[size_t(t)].empty())
					continue;
				double bestSame = infinity, bestOpposite = infinity;
				std::optional<Successor> same, opposite;
				for (const Successor& c : candidates[size_t(t)])
				{
					const double d = gapDistance(t, c.track);
					if (c.sameDirection && (!same || d < bestSame))
						bestSame = d, same = c;
					if (!c.sameDirection && (!opposite || d < bestOpposite))
						bestOpposite = d, opposite = c;
				}
				if (bestOpposite > bestSame)
					successor[size_t(t)] = same;
				else
				{
					successor[size_t(t)] = opposite;
					oppositeChosen = true;
				}
			}

			for (int i = 0; i < n; ++i)
				for (int j = i + 1; j < n && successor[size_t(i)]; ++j)
				{
					if (!successor[size_t(j)] || successor[size_t(j)]->track != successor[size_t(i)]->track)
						continue;
					const int u = successor[size_t(i)]->track;
					if (gapDistance(j, u) > gapDistance(i, u))
						successor[size_t(j)].reset();
					else
						successor[size_t(i)].reset();
				}

			std::vector<Group> groups;
			for (int t = 0; t < n; ++t)
				if (successor[size_t(t)])
					groups.push_back({{t, true}, *successor[size_t(t)]});

			// Chains groups in passes until a pass joins nothing. `step` decides for a pair (i, j)
			// whose group j starts where group i ends: true when it joined them.
			auto chain = [&groups](auto&& applies, auto&& step) {
				bool merged = true;
				while (merged)
				{
					merged = false;
					for (size_t i = 0; i < groups.size(); ++i)
						for (size_t j = 0; j < groups.size() && i < groups.size(); ++j)
						{
							if (j == i || groups[i].empty() || groups[j].front().track != groups[i].back().track || !applies(groups[i]))
								continue;
							if (step(groups[i], groups[j]))
							{
								groups[i].insert(groups[i].end(), groups[j].begin() + 1, groups[j].end());
								groups.erase(groups.begin() + std::ptrdiff_t(j));
								merged = true;
							}
						}
				}
			};
			chain([](const Group& g) { return g.back().sameDirection; }, [](Group&, Group&) { return true; });

			if (oppositeChosen)
			{
				auto sameIds = [](const Group& g) {
					std::vector<int> ids;
					for (const Successor& s : g)
						if (s.sameDirection)
							ids.push_back(s.track);
					return ids;
				};
				chain([](const Group& g) { return !g.back().sameDirection; },
					[&](Group& gi, Group& gj) {
						if (PointExtraction::isConvex(sameIds(gi), sameIds(gj), paths))
						{
							gi.back().sameDirection = true;
							return true;
						}
						gi.pop_back();
						return false;
					});
				for (Group& g : groups)
				{
					if (g.empty() || g.back().sameDirection)
						continue;
					std::vector<int> a;
					for (size_t k = 0; k + 1 < g.size(); ++k)
						a.push_back(g[k].track);
					if (PointExtraction::isConvex(a, {g.back().track}, paths))
						g.back().sameDirection = true;
					else
						g.pop_back();
				}
			}

			std::vector<std::vector<int>> idGroups;
			for (const Group& g : groups)
			{
				std::vector<int> ids;
				for (const Successor& s : g)
					ids.push_back(s.track);
				idGroups.push_back(std::move(ids));
			}
			return PointExtraction::joinTracks(points, idGroups);
		}
	}

	std::pair<int, PointExtraction::PointLists> PointExtraction::trackPoints(PointLists& points, double matchingThreshold, bool removeIncompleteAtEnd,
		int minTrackLength, int pointTolerance, bool linkConsecutiveFrames_, bool joinBrokenTracks_, bool sortAtEnd, bool buildTracksWithGaps_,
		bool checkConvexity, bool closedArc)
	{
		if (points.empty())
			return {0, {}};
		PointLists removed(points.size());
		int maxPoints = 0;
		for (auto& frame : points)
		{
			for (size_t i = 0; i < frame.size(); ++i)
				frame[i].track = int(i);
			maxPoints = std::max(maxPoints, int(frame.size()));
		}
		if (buildTracksWithGaps_)
			buildTracksWithGaps(points, removed, matchingThreshold, minTrackLength, pointTolerance);
		if (linkConsecutiveFrames_ && points.size() >= 2)
			linkConsecutiveFrames(points, matchingThreshold, maxPoints);
		int count = removeIncompleteTracks(points, minTrackLength, &removed);
		if (joinBrokenTracks_)
			count = joinBrokenTracks(points, count, pointTolerance, checkConvexity, closedArc);
		if (removeIncompleteAtEnd)
			count = removeIncompleteTracks(points, minTrackLength, &removed);
		if (sortAtEnd)
			sortTracks(points, true, false);
		return {count, std::move(removed)};
	}
}
