#pragma once
// The pose computation of the point and direction initialisation, on rays and points: two target
// points are triangulated from their rays in every shot, and the volume is turned so that its
// target direction (first to second volume target point) runs along the triangulated one, then
// about that axis so that an optional second volume direction faces the X-ray source, and moved
// so that its first target point lands on the first triangulated point.
//
// Messages go to "CT.XRay2D3DRegistration.InitializationPointDirection".
#include "host/lib/LineSegment.h"

#include <Eigen/Core>

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace Kestrion::CT::PointDirectionPose
{
	/// The two target points from the rays of every shot (rays[shot][point], two per shot): for
	/// each point, the mean over the shot pairs of the midpoints of the shortest connections of
	/// the pair's rays (a meeting point counts as it is). Pairs of parallel rays are logged and
	/// left out of the mean; empty when no pair contributes to a point (one shot, or only
	/// parallel rays) or a shot has other than two rays.
	std::optional<std::array<Eigen::Vector3d, 2>> triangulate(const std::vector<std::vector<Geometry::LineSegment>>& rays);

	/// The shortest-arc rotation taking the direction of `from` onto that of `to`; a half turn
	/// about an axis normal to both for opposite directions; the identity when either is zero.
	Eigen::Matrix3d shortestArcRotation(const Eigen::Vector3d& from, const Eigen::Vector3d& to);

	struct Landmarks
	{
		/// The volume target points (volume coordinates).
		Eigen::Vector3d v0 = Eigen::Vector3d::Zero(), v1 = Eigen::Vector3d::Zero();
		/// The optional second volume direction, from first to second point.
		std::optional<std::pair<Eigen::Vector3d, Eigen::Vector3d>> secondDirection;
		/// From the detector centre towards the source of shot 0 (used with a second direction).
		Eigen::Vector3d towardsSource = Eigen::Vector3d::UnitZ();
		/// The triangulated target points.
		Eigen::Vector3d t0 = Eigen::Vector3d::Zero(), t1 = Eigen::Vector3d::Zero();
	};

	/// The volume pose M: it maps v0 onto t0 and the volume target direction onto t1 - t0. Empty
	/// (with an error logged) when the triangulated points lie 0.001 or closer.
	std::optional<Eigen::Matrix4d> pose(const Landmarks& landmarks);
}
