#pragma once
// The full circle of the reconstruction benchmarks: frame k of n looks at the origin from angle
// 2 pi k / n about the z axis, detector rows along -z, the detector SDD - SID behind the origin.
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "host/lib/SharedImageSet.h"

#include <Eigen/Core>

#include <cmath>

namespace Kestrion::Bench
{
	/// Gives frame k of `set` (n frames, descriptor d) its place on the circle; returns its world-to-detector matrix.
	inline Eigen::Matrix4d placeOnCircle(SharedImageSet& set, int k, int n, const ImageDescriptor& d, double sid, double sdd)
	{
		const double angle = 2.0 * M_PI * k / n;
		const Eigen::Vector3d x(std::cos(angle), std::sin(angle), 0), y(0, 0, -1), z(-std::sin(angle), std::cos(angle), 0);
		Eigen::Matrix4d w2d = Eigen::Matrix4d::Identity();
		w2d.block<1, 3>(0, 0) = x.transpose();
		w2d.block<1, 3>(1, 0) = y.transpose();
		w2d.block<1, 3>(2, 0) = z.transpose();
		w2d.block<3, 1>(0, 3) = -w2d.block<3, 3>(0, 0) * (z * (sdd - sid));
		CT::GeometryUtils::applyFullGeometryRepresentation(
		    set, CT::GeometryUtils::FullGeometryRepresentation(Eigen::Vector3d(0, 0, -sdd), w2d, Eigen::Vector2i(k, n), ImageDescriptorWorld(d)), k);
		return w2d;
	}
}
