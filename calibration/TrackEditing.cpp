// Track editing of the bead calibration: short-track removal, joins, geometric ordering and the
// completion of tracks from conics fitted to them.
#include "calibration/AnyOrderSort.h"
#include "calibration/PointExtraction.h"
#include "host/core/Log.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>
#include <string>

namespace Kestrion::CT
{
	namespace
	{
		template <class... Parts>
		std::string text(const Parts&... parts)
		{
			std::ostringstream s;
			(s << ... << parts);
			return s.str();
		}

		void debug(const std::string& message) { Log::log(Log::Debug, PointExtraction::logCategory, message); }
		bool debugOn() { return Log::g_globalLevel <= Log::Debug && Log::isAccepted(Log::Debug, PointExtraction::logCategory); }
	}

	int PointExtraction::removePointsWithoutTrack(PointLists& points, PointLists* removedPoints)
	{
		int count = 0;
		for (size_t f = 0; f < points.size(); ++f)
		{
			PointList& frame = points[f];
			for (size_t i = frame.size(); i-- > 0;)
				if (frame[i].track < 0)
				{
					if (removedPoints && f < removedPoints->size())
						(*removedPoints)[f].push_back(frame[i]);
					frame.erase(frame.begin() + std::ptrdiff_t(i));
					++count;
				}
		}
		if (count > 0)
			Log::logLazy(Log::Warning, logCategory, [&] { return text(count, " points without a track (negative track id) were removed"); });
		return count;
	}

	int PointExtraction::removeIncompleteTracks(PointLists& points, int minTrackLength, PointLists* removedPoints)
	{
		removePointsWithoutTrack(points, removedPoints);
		// Ids are counted in a map: a large id from an edited list costs no memory for the ids below it.
		std::map<int, std::int64_t> counts;
		for (const auto& frame : points)
			for (const auto& p : frame)
				++counts[p.track];
		const std::int64_t threshold = std::min<std::int64_t>(std::int64_t(points.size()), minTrackLength);
		std::map<int, int> newId;
		int kept = 0;
		if (threshold <= 0)
		{
			// Nothing is removed, ids without detections included: every id keeps its value.
			for (const auto& [id, count] : counts)
				newId[id] = id;
			kept = counts.empty() ? 0 : int(std::min<std::int64_t>(std::int64_t(counts.rbegin()->first) + 1, std::numeric_limits<int>::max()));
		}
		else
			for (const auto& [id, count] : counts)
				if (!(count < threshold))
					newId[id] = kept++;
		for (size_t f = 0; f < points.size(); ++f)
		{
			PointList& frame = points[f];
			for (size_t i = frame.size(); i-- > 0;)
			{
				const auto id = newId.find(frame[i].track);
				if (id != newId.end())
				{
					frame[i].track = id->second;
					continue;
				}
				if (removedPoints && f < removedPoints->size())
					(*removedPoints)[f].push_back(frame[i]);
				frame.erase(frame.begin() + std::ptrdiff_t(i));
			}
		}
		return kept;
	}

	int PointExtraction::joinTracks(PointLists& points, const std::vector<std::vector<int>>& groups)
	{
		if (points.empty())
			return 0;
		removePointsWithoutTrack(points, nullptr);
		// Where every id that occurs ends up after the groups, applied in their order.
		std::map<int, int> joined;
		for (const auto& frame : points)
			for (const auto& p : frame)
				joined.emplace(p.track, p.track);
		for (const std::vector<int>& group : groups)
		{
			if (group.size() < 2)
				continue;
			for (auto& [old, current] : joined)
				if (std::find(group.begin() + 1, group.end(), current) != group.end())
					current = group.front();
		}
		// Compact renumbering of the ids that occur after joining (a group's first id may be new).
		std::map<int, int> compact;
		for (const auto& [old, current] : joined)
			compact.emplace(current, 0);
		int next = 0;
		for (auto& [id, number] : compact)
			number = next++;
		for (auto& frame : points)
			for (auto& p : frame)
				p.track = compact[joined[p.track]];
		return next;
	}

	void PointExtraction::sortTracks(PointLists& points, bool descending, bool circular)
	{
		removePointsWithoutTrack(points, nullptr);
		struct Record
		{
			int id = 0;
			Eigen::Vector2d mean = Eigen::Vector2d::Zero();
			Eigen::Vector2d first = Eigen::Vector2d::Zero();
			int count = 0;
		};
		// Ids without detections have no position and carry no detection to renumber: the ids that
		// occur take the places 0, 1, 2, ...
		std::map<int, Record> records;
		for (const auto& frame : points)
			for (const auto& p : frame)
			{
				Record& r = records[p.track];
				if (r.count == 0)
				{
					r.id = p.track;
					r.first = Eigen::Vector2d(p.x, p.y);
				}
				r.mean += Eigen::Vector2d(p.x, p.y);
				++r.count;
			}
		if (records.empty())
			return;
		std::vector<Record> seen;
		for (auto& [id, r] : records)
		{
			r.mean /= double(r.count);
			seen.push_back(r);
		}
		auto byMeanY = [descending](const Record& a, const Record& b) { return descending ? a.mean.y() > b.mean.y() : a.mean.y() < b.mean.y(); };
		auto angle = [](const Record& r) { return std::atan2(r.first.y() - r.mean.y(), r.first.x() - r.mean.x()); };
		if (!circular)
			sortWithAnyComparator(seen, byMeanY);
		else
			sortWithAnyComparator(seen, [&](const Record& a, const Record& b) {
				if ((a.mean - b.mean).norm() > 50.0)
					return byMeanY(a, b);
				return angle(a) < angle(b);
			});
		std::map<int, int> newId;
		int position = 0;
		for (const Record& r : seen)
			newId[r.id] = position++;
		for (auto& frame : points)
			for (auto& p : frame)
				p.track = newId[p.track];
	}

	void PointExtraction::addPointsOnEllipsoid(PointLists& points, const PointLists& deletedPoints, bool addDeletedPoints, bool addMirrorPoints,
		bool removeDuplicateMirrors, float deletedPointsMaxDist, float duplicatePointsMaxDist)
	{
		removePointsWithoutTrack(points, nullptr);
		struct PointMirror
		{
			PointInfo point;
			PointInfo mirror{0.0, 0.0, 0.0, 0};
		};
		struct TrackInfo
		{
			int id = 0;
			std::vector<PointMirror> points;
			Eigen::Matrix<double, 5, 1> conic = Eigen::Matrix<double, 5, 1>::Zero();
		};
		// Ids without detections make no record.
		std::map<int, TrackInfo> byId;
		for (const auto& frame : points)
			for (const auto& p : frame)
			{
				TrackInfo& t = byId[p.track];
				t.id = p.track;
				t.points.push_back(PointMirror{p, {}});
			}
		std::vector<TrackInfo> tracks;
		for (auto& [id, t] : byId)
			tracks.push_back(std::move(t));

		// Tracks without vertical spread (and ids without detections) get no conic.
		std::vector<TrackInfo> kept;
		for (TrackInfo& t : tracks)
		{
			if (t.points.empty())
				continue;
			double mean = 0.0;
			for (const PointMirror& pm : t.points)
				mean += pm.point.y;
			mean /= double(t.points.size());
			double variance = 0.0;
			for (const PointMirror& pm : t.points)
				variance += (pm.point.y - mean) * (pm.point.y - mean);
			variance /= double(t.points.size());
			if (debugOn())
				debug(text("Track ", t.id, ": mean = ", mean, ", var = ", variance));
			if (!(variance < 1.0))
				kept.push_back(std::move(t));
		}

		auto conicValue = [](const Eigen::Matrix<double, 5, 1>& c, double x, double y) { return c(0) * x * y + c(1) * x * x + c(2) * y * y + c(3) * x + c(4) * y; };
		for (TrackInfo& t : kept)
		{
			Eigen::MatrixXd A(Eigen::Index(t.points.size()), 5);
			for (size_t i = 0; i < t.points.size(); ++i)
			{
				const double x = t.points[i].point.x, y = t.points[i].point.y;
				A.row(Eigen::Index(i)) << x * y, x * x, y * y, x, y;
			}
			t.conic = A.fullPivHouseholderQr().solve(Eigen::VectorXd::Ones(A.rows()));
		}

		if (addDeletedPoints && !deletedPoints.empty())
			for (size_t f = 0; f < deletedPoints.size() && f < points.size(); ++f)
				for (const PointInfo& q : deletedPoints[f])
					for (TrackInfo& t : kept)
					{
						const double v = conicValue(t.conic, q.x, q.y);
						if (!(std::abs(std::abs(v) - 1.0) < double(deletedPointsMaxDist)))
							continue;
						PointInfo added = q;
						added.track = t.id;
						t.points.push_back(PointMirror{added, {}});
						points[f].push_back(added);
						if (debugOn())
						{
							const Eigen::Matrix<double, 5, 1>& p = t.conic;
							const double s = 4 * p(1) * p(2) - p(0) * p(0) >= 0 ? 1.0 : -1.0;
							debug(text("Adding point (", q.x, ", ", q.y, ") to track ", t.id, ", with hyperparabola value = ", s * v));
						}
					}

		if (!addMirrorPoints)
			return;
		for (TrackInfo& t : kept)
		{
			const Eigen::Matrix<double, 5, 1>& p = t.conic;
			Eigen::Matrix2d quadric;
			quadric << 2 * p(1), p(0), p(0), 2 * p(2);
			const Eigen::Vector2d c = quadric.fullPivHouseholderQr().solve(Eigen::Vector2d(-p(3), -p(4)));
			for (PointMirror& pm : t.points)
				pm.mirror = PointInfo{2 * c.x() - pm.point.x, 2 * c.y() - pm.point.y, pm.point.size, pm.point.track};
			if (debugOn())
			{
				const Eigen::Vector2d eigen = Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(quadric, Eigen::EigenvaluesOnly).eigenvalues();
				const bool ellipse = (eigen(0) > 0 && eigen(1) > 0) || (eigen(0) < 0 && eigen(1) < 0);
				debug(text("TRACK: ", t.id));
				debug(text("Quadratic formula is: ", p(0), "x*y + ", p(1), " * x^2 + ", p(2), " * y^2 + ", p(3), " * x + ", p(4), " * y = 1"));
				debug(text("Level Set is an real valued ellipse: ", ellipse ? 1 : 0));
				debug(text("Found center of hyperbola at: ", ": (", c.x(), ", ", c.y(), ")"));
			}
			if (removeDuplicateMirrors)
			{
				if (debugOn())
					debug(text("Removing points from track ", t.id, " with currently ", t.points.size(), " points ..."));
				std::vector<PointMirror>& list = t.points;
				size_t write = 0;
				for (size_t read = 0; read < list.size(); ++read)
				{
					const PointInfo mirror = list[read].mirror;
					bool duplicate = false;
					for (const PointMirror& other : list)
						if (std::hypot(other.point.x - mirror.x, other.point.y - mirror.y) < double(duplicatePointsMaxDist))
						{
							duplicate = true;
							break;
						}
					if (!duplicate)
						list[write++] = list[read];
				}
				list.resize(write);
				if (debugOn())
					debug(text("... number of points after removal: ", list.size()));
			}
		}

		size_t frames = 0;
		for (const TrackInfo& t : kept)
			frames = std::max(frames, t.points.size());
		for (size_t k = 0; k < frames; ++k)
		{
			PointList frame;
			for (const TrackInfo& t : kept)
				if (t.points.size() > k)
					frame.push_back(t.points[t.points.size() - 1 - k].mirror);
			points.push_back(std::move(frame));
		}
	}
}
