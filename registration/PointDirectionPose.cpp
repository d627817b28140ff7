/*
 * Computes a rigid volume pose from two target points seen in several shots. The rays are first
 * reduced to two points by triangulate; the caller puts these into Landmarks, from which pose
 * builds up to two successive rotations and then the translation. Failure is reported as an empty
 * optional.
 */
#include "registration/PointDirectionPose.h"

#include "host/core/Log.h"

#include <Eigen/Geometry>

namespace Kestrion::CT::PointDirectionPose
{
	namespace
	{
		constexpr const char* kPointDirectionLog = "CT.XRay2D3DRegistration.InitializationPointDirection";

		// A zero vector comes back unchanged instead of as NaN, and shortestArcRotation then
		// answers with the identity.
		Eigen::Vector3d normalisedOrZero(const Eigen::Vector3d& v) { return v.squaredNorm() > 0.0 ? Eigen::Vector3d(v / v.norm()) : v; }
	}

	std::optional<std::array<Eigen::Vector3d, 2>> triangulate(const std::vector<std::vector<Geometry::LineSegment>>& rays)
	{
		for (const auto& shot : rays)
			if (shot.size() != 2)
				return std::nullopt;
		std::array<Eigen::Vector3d, 2> sums = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()};
		std::array<int, 2> pairs = {0, 0};
		for (size_t a = 0; a + 1 < rays.size(); ++a)
			for (size_t b = a + 1; b < rays.size(); ++b)
				for (size_t p = 0; p < 2; ++p)
				{
					// Skew rays give a segment, whose midpoint counts: ends (0,0,0) and (0,0,2)
					// add (0,0,1).
					const Geometry::LineSegment::Connection s = rays[a][p].shortestConnectingLine(rays[b][p]);
					if (const auto* segment = std::get_if<Geometry::LineSegment>(&s))
						sums[p] += 0.5 * (segment->start() + segment->end());
					else if (const auto* point = std::get_if<Eigen::Vector3d>(&s))
						sums[p] += *point;
					else
					{
						Log::log(Log::Warning, kPointDirectionLog, "Unable to find connecting line between shot rays");
						continue;
					}
					++pairs[p];
				}
		// Parallel pairs say nothing about the point, so they do not dilute the mean either.
		if (pairs[0] == 0 || pairs[1] == 0)
			return std::nullopt;
		return std::array<Eigen::Vector3d, 2>{sums[0] / pairs[0], sums[1] / pairs[1]};
	}

	Eigen::Matrix3d shortestArcRotation(const Eigen::Vector3d& from, const Eigen::Vector3d& to)
	{
		// The negated comparisons also catch NaN.
		if (!(from.squaredNorm() > 0.0) || !(to.squaredNorm() > 0.0))
			return Eigen::Matrix3d::Identity();
		return Eigen::Quaterniond::FromTwoVectors(from, to).toRotationMatrix();
	}

	std::optional<Eigen::Matrix4d> pose(const Landmarks& l)
	{
		const Eigen::Vector3d d = l.t1 - l.t0;
		const Eigen::Matrix3d r1 = shortestArcRotation(normalisedOrZero(l.v1 - l.v0), normalisedOrZero(d));
		if (d.norm() <= 0.001)
		{
			Log::log(Log::Error, kPointDirectionLog,
				"Target volume direction closes to singular, cannot proceed. Target points are too close to each other, aborting initialization.");
			return std::nullopt;
		}
		Eigen::Matrix3d r2 = Eigen::Matrix3d::Identity();
		if (l.secondDirection)
		{
			// The second direction is turned by r1 first, since r2 is applied after r1.
			const Eigen::Vector3d a = normalisedOrZero(r1 * (l.secondDirection->second - l.secondDirection->first));
			const Eigen::Vector3d b = normalisedOrZero(l.towardsSource);
			// Removing the part along d leaves a vector normal to d. As d is not of unit length,
			// its squared norm divides: a = (0.6,0,0.8) with d = (0,0,2) leaves (0.6,0,0).
			const Eigen::Vector3d aInPlane = a - a.dot(d) * d / d.squaredNorm();
			const Eigen::Vector3d bInPlane = b - b.dot(d) * d / d.squaredNorm();
			// For unit vectors, 0.1 is the sine of about 6 degrees to d; the fit only warns and
			// goes on.
			if (aInPlane.norm() < 0.1 || bInPlane.norm() < 0.1)
				Log::log(Log::Warning, kPointDirectionLog, "Second target direction or detector-source line close to parallel to first target direction");
			r2 = shortestArcRotation(aInPlane, bInPlane);
		}
		const Eigen::Matrix3d r = r2 * r1;
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 3>(0, 0) = r;
		// Cancels the rotation's shift of v0, so v0 lands on t0; v1 reaches t1 only if both point
		// pairs are equally far apart.
		m.block<3, 1>(0, 3) = l.t0 - r * l.v0;
		return m;
	}
}
