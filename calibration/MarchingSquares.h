#pragma once
// Iso-contours of a 2D grid of values by marching squares.
//
// A scan classifies every cell (corner k is above the iso value when strictly greater), computes the
// crossing points on its edges and links each new segment to the segments of the cells to its left
// and above that share a crossing point. The assembly then repeatedly starts at the first remaining
// segment (smallest cell index) and walks its links in both directions. A closed contour ends with
// its first point again (computed in the neighbouring cell); an open one runs from border to border.
//
// Cells and corners: cell (c, r) spans grid points (c, r) to (c + 1, r + 1) and has index
// r * (width - 1) + c; corners 0 = (c, r), 1 = (c + 1, r), 2 = (c + 1, r + 1), 3 = (c, r + 1); edge
// k runs from corner k to corner (k + 1) mod 4 (0 top, 1 right, 2 bottom, 3 left).
#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace Kestrion
{
	class MarchingSquares
	{
	public:
		/// One piece of iso-line inside one cell.
		struct EdgeSegment
		{
			int cell = -1;
			/// Cells whose segments share one of this segment's crossing points, in linking order.
			std::vector<int> neighbours;
			/// Edge ids of the two crossing points.
			std::array<std::uint8_t, 2> edges{};
			Eigen::Vector2d p0 = Eigen::Vector2d::Zero();
			Eigen::Vector2d p1 = Eigen::Vector2d::Zero();

			const Eigen::Vector2d& point(int i) const { return i == 0 ? p0 : p1; }
		};
		/// Cell index to that cell's segments (two for a saddle cell).
		using SegmentMap = std::map<int, std::vector<EdgeSegment>>;
		using Contour = std::vector<Eigen::Vector2d>;

		/// Appends the iso-contours of `data` (`height` rows of `width` values) at `isoValue` to
		/// `contours`, which is not cleared. Grid point (c, r) lies at (c * scale.x + offset.x,
		/// r * scale.y + offset.y). Contours come in increasing order of the smallest cell index among
		/// their segments. Re-entrant. Instantiated for float.
		template <class T>
		static void run(const T* data, int width, int height, double isoValue, std::vector<Contour>& contours, const Eigen::Vector2d& offset,
			const Eigen::Vector2d& scale);

		/// Walks from `start` along the links, removing every segment it passes from `segments` and
		/// appending the crossing points to `path`.
		static void tracePath(const EdgeSegment& start, SegmentMap& segments, Contour& path);

		/// The remaining segment that continues `current` through one of its links: copied into
		/// `next`, with the indices of the shared crossing point in both. False, leaving the outputs
		/// unchanged, when there is none.
		static bool getNeighbor(const EdgeSegment& current, EdgeSegment& next, int& currentEnd, int& nextEnd, const SegmentMap& segments);
	};
}
