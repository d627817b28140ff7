#pragma once
// Level-set helpers of the host: first-order fast marching of arrival distances on a pixel grid.
#include <Eigen/Core>

#include <vector>

namespace Kestrion::LevelSet
{
	/// Arrival distance (in pixels) from the seed pixels over a `width` x `height` grid, pixel (x, y)
	/// at element x + width * y, by the first-order upwind fast-marching method.
	///
	/// - Seeds are pixel positions (x, y), rounded to the nearest pixel; seeds outside the grid are
	///   ignored. A seed pixel has distance 0.
	/// - `speed`, when given, holds one positive speed per pixel (distance grows by 1 / speed per
	///   pixel step); null means speed 1 everywhere. Pixels of speed 0 or less are never reached.
	/// - `target` >= 0 in both components ends the marching once that pixel is reached; (-1, -1)
	///   marches on until the stop value.
	/// - Marching ends when the smallest tentative distance reaches `stopValue`.
	///
	/// Every element of `distance` is written: reached pixels hold their distance, which is below
	/// `stopValue`, and every other pixel holds +infinity. So an element is below the stop value
	/// exactly where the marching distance is; with no seed, none is. Re-entrant: all working data
	/// belongs to the call.
	template <class T>
	void FastMarching2D(T* distance, int width, int height, const std::vector<Eigen::Vector2d>& seeds, const T* speed,
		const Eigen::Vector2i& target, double stopValue);
}
