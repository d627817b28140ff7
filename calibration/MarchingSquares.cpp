#include "calibration/MarchingSquares.h"

#include "host/core/Log.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace Kestrion
{
	namespace
	{
		/// The two edges joined by the single segment of each cell case; (-1, -1) for the cases
		/// without a crossing and the saddles 5 and 10.
		constexpr int edgeTable[16][2] = {{-1, -1}, {0, 3}, {0, 1}, {1, 3}, {1, 2}, {-1, -1}, {0, 2}, {2, 3}, {2, 3}, {0, 2}, {-1, -1},
			{1, 2}, {1, 3}, {0, 1}, {0, 3}, {-1, -1}};

		bool hasEdge(const MarchingSquares::EdgeSegment& s, int edge) { return s.edges[0] == edge || s.edges[1] == edge; }

		/// Links `segment` to the segment of cell `other` that has a crossing point on `otherEdge`.
		void link(MarchingSquares::EdgeSegment& segment, int other, int otherEdge, MarchingSquares::SegmentMap& segments)
		{
			auto found = segments.find(other);
			if (found == segments.end() || found->second.empty())
				return;
			std::vector<MarchingSquares::EdgeSegment>& list = found->second;
			MarchingSquares::EdgeSegment* target = list.size() == 1 ? &list.front() : nullptr;
			for (size_t i = 0; !target && i < list.size(); ++i)
				if (hasEdge(list[i], otherEdge))
					target = &list[i];
			if (!target)
				return;
			segment.neighbours.push_back(other);
			target->neighbours.push_back(segment.cell);
		}
	}

	template <class T>
	void MarchingSquares::run(const T* data, int width, int height, double isoValue, std::vector<Contour>& contours, const Eigen::Vector2d& offset,
		const Eigen::Vector2d& scale)
	{
		if (!data || width <= 1 || height <= 1)
			return;
		SegmentMap segments;
		const int cellsPerRow = width - 1;
		for (int r = 0; r + 1 < height; ++r)
			for (int c = 0; c < cellsPerRow; ++c)
			{
				const int cx[4] = {c, c + 1, c + 1, c};
				const int cy[4] = {r, r, r + 1, r + 1};
				double v[4];
				int cellCase = 0;
				for (int k = 0; k < 4; ++k)
				{
					v[k] = static_cast<double>(data[std::size_t(cy[k]) * std::size_t(width) + std::size_t(cx[k])]);
					if (v[k] > isoValue)
						cellCase |= 1 << k;
				}
				if (cellCase == 0 || cellCase == 15)
					continue;
				const int cell = r * cellsPerRow + c;
				auto crossing = [&](int k) {
					const int k1 = (k + 1) % 4;
					const double t = (isoValue - v[k]) / (v[k1] - v[k]);
					const Eigen::Vector2d a(cx[k] * scale.x() + offset.x(), cy[k] * scale.y() + offset.y());
					const Eigen::Vector2d b(cx[k1] * scale.x() + offset.x(), cy[k1] * scale.y() + offset.y());
					return Eigen::Vector2d(t * b + (1.0 - t) * a);
				};
				auto make = [&](int e0, int e1) {
					EdgeSegment s;
					s.cell = cell;
					s.edges = {std::uint8_t(e0), std::uint8_t(e1)};
					s.p0 = crossing(e0);
					s.p1 = crossing(e1);
					return s;
				};
				auto linkAbove = [&](EdgeSegment& s) {
					if (r > 0)
						link(s, cell - cellsPerRow, 2, segments);
				};
				auto linkLeft = [&](EdgeSegment& s) {
					if (c > 0)
						link(s, cell - 1, 1, segments);
				};

				std::vector<EdgeSegment> made;
				if (cellCase != 5 && cellCase != 10)
				{
					EdgeSegment s = make(edgeTable[cellCase][0], edgeTable[cellCase][1]);
					if (hasEdge(s, 3))
						linkLeft(s);
					if (hasEdge(s, 0))
						linkAbove(s);
					made.push_back(std::move(s));
				}
				else
				{
					const double centre = (v[0] + v[1] + v[2] + v[3]) * 0.25;
					const bool cornersJoined = (cellCase == 5) == (centre > isoValue);
					if (cornersJoined)
					{
						EdgeSegment first = make(0, 1), second = make(2, 3);
						linkAbove(first);
						linkLeft(second);
						made.push_back(std::move(first));
						made.push_back(std::move(second));
					}
					else
					{
						EdgeSegment first = make(0, 3), second = make(1, 2);
						linkAbove(first);
						linkLeft(first);
						made.push_back(std::move(first));
						made.push_back(std::move(second));
					}
				}
				std::vector<EdgeSegment>& entry = segments[cell];
				for (EdgeSegment& s : made)
					entry.push_back(std::move(s));
			}

		while (!segments.empty())
		{
			const EdgeSegment start = segments.begin()->second.front();
			Contour forward;
			tracePath(start, segments, forward);
			EdgeSegment next;
			int a = 0, b = 0;
			if (getNeighbor(start, next, a, b, segments))
			{
				Contour backward;
				tracePath(next, segments, backward);
				// The shared point comes first, unless the walk found nothing beyond `next` and wrote
				// its two points in their own order.
				if (backward.size() == 2)
					backward.erase(backward.begin() + b);
				else
					backward.erase(backward.begin());
				Contour contour(backward.rbegin(), backward.rend());
				contour.insert(contour.end(), forward.begin(), forward.end());
				contours.push_back(std::move(contour));
			}
			else
				contours.push_back(std::move(forward));
		}
	}

	void MarchingSquares::tracePath(const EdgeSegment& start, SegmentMap& segments, Contour& path)
	{
		EdgeSegment current = start;
		bool first = true;
		int a = 0, b = 0;
		while (true)
		{
			auto entry = segments.find(current.cell);
			if (entry != segments.end())
			{
				std::vector<EdgeSegment>& list = entry->second;
				if (list.size() <= 1)
					segments.erase(entry);
				else
				{
					auto same = std::find_if(list.begin(), list.end(), [&](const EdgeSegment& s) { return s.edges == current.edges; });
					if (same != list.end())
						list.erase(same);
				}
			}
			EdgeSegment next;
			if (getNeighbor(current, next, a, b, segments))
			{
				if (first)
					path.push_back(current.point(1 - a));
				path.push_back(current.point(a));
				current = std::move(next);
				first = false;
				continue;
			}
			if (first)
			{
				path.push_back(current.p0);
				path.push_back(current.p1);
			}
			else
				path.push_back(current.point(1 - b));
			return;
		}
	}

	bool MarchingSquares::getNeighbor(const EdgeSegment& current, EdgeSegment& next, int& currentEnd, int& nextEnd, const SegmentMap& segments)
	{
		const EdgeSegment* candidate = nullptr;
		for (int k : current.neighbours)
		{
			if (segments.empty())
				return false;
			auto entry = segments.find(k);
			if (entry == segments.end())
				continue;
			for (const EdgeSegment& s : entry->second)
				if (std::find(s.neighbours.begin(), s.neighbours.end(), current.cell) != s.neighbours.end())
				{
					candidate = &s;
					break;
				}
			if (candidate)
				break;
		}
		if (!candidate)
			return false;

		int ci = 0, ni = 0, matches = 0;
		for (int i = 0; i < 2; ++i)
			for (int j = 0; j < 2; ++j)
				if (std::abs(int(current.edges[i]) - int(candidate->edges[j])) == 2)
					ci = i, ni = j, ++matches;
		if (matches == 2)
		{
			int byPosition = 0;
			for (int i = 0; i < 2; ++i)
				for (int j = 0; j < 2; ++j)
					if ((current.point(i) - candidate->point(j)).norm() <= 1e-6)
						ci = i, ni = j, ++byPosition;
			if (byPosition != 1)
				Log::logLazy(Log::Debug, "", [] { return std::string("MarchingSquares: Ambiguous case"); });
		}
		next = *candidate;
		currentEnd = ci;
		nextEnd = ni;
		return true;
	}

	template void MarchingSquares::run<float>(const float*, int, int, double, std::vector<Contour>&, const Eigen::Vector2d&, const Eigen::Vector2d&);
}
