#pragma once
// Point lists for the tracking and track-editing tests.
#include "calibration/PointExtraction.h"

#include <initializer_list>
#include <set>
#include <vector>

namespace Kestrion::CT::TrackingTest
{
	using PointInfo = PointExtraction::PointInfo;
	using PointList = PointExtraction::PointList;
	using PointLists = PointExtraction::PointLists;

	inline PointInfo point(double x, double y, int track = 0, double size = 2.0) { return PointInfo{x, y, size, track}; }

	/// The ids carried by the detections of all frames.
	inline std::set<int> idsOf(const PointLists& points)
	{
		std::set<int> ids;
		for (const auto& frame : points)
			for (const auto& p : frame)
				ids.insert(p.track);
		return ids;
	}

	inline size_t detections(const PointLists& points)
	{
		size_t n = 0;
		for (const auto& frame : points)
			n += frame.size();
		return n;
	}

	/// Every detection whose position is `(x, y)` carries `track`.
	inline int trackAt(const PointLists& points, int frame, double x, double y)
	{
		for (const auto& p : points[size_t(frame)])
			if (p.x == x && p.y == y)
				return p.track;
		return -100;
	}
}
