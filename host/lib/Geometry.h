#pragma once
// Robust fits of simple geometric primitives.
#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace Kestrion::Geometry
{
	/// Fits a line y = m x + q to the points with RANSAC and returns it as (a, b, c) of
	/// a·x + b·y + c = 0, namely (m, −1, q), so that a·x + c is the fitted y at x.
	///
	/// Candidates are the lines through two points of different x (every pair for up to 64 points,
	/// else `iterations` pairs drawn from a generator seeded with `seed`, so runs repeat). A point is
	/// an inlier of a candidate when its residual along y is at most `threshold`; the candidate with
	/// the most inliers wins, ties going to the smaller sum of squared residuals of its inliers. The
	/// line is then refitted to the winner's inliers by least squares, and `inliers` receives them.
	/// One point, or points that all share one x, give the horizontal line through their mean y.
	/// False, with `line` and `inliers` untouched, for an empty list or non-finite input.
	bool fitLineRANSAC(const std::vector<Eigen::Vector2d>& points, Eigen::Vector3d& line, std::vector<Eigen::Vector2d>& inliers, double threshold,
		std::uint64_t seed = 0, int iterations = 1000);

	/// Least-squares plane through the points: `plane` (when given) receives (n, d) with the unit
	/// normal n along the direction of least spread and n . p + d = 0 on the plane, `planarity`
	/// (when given) the residual norm of the fit: the square root of the summed squared distances
	/// of the points from the plane, in the points' unit (not divided by the count, so that a few
	/// beads of a shallow helix, each well under a millimetre off the plane, still count). False,
	/// with nothing written, for fewer than three points or a value that is not finite. `unused`
	/// is kept for the host signature.
	bool fitPlane(const std::vector<Eigen::Vector3d>& points, Eigen::Vector4d* plane, double* planarity, bool unused = false);
}
