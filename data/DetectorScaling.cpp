/*
 * Measures width and distance by sending clip-space points back through the inverse matrix, then
 * multiplies both by one factor so that their ratio is kept.
 */
#include "data/DetectorScaling.h"

#include <Eigen/LU>

namespace Kestrion::CT::Utils
{
	std::pair<double, double> getDetectorScaling(Eigen::Matrix4d P, const ConeBeamGeometry& g)
	{
		const Eigen::Matrix4d inverse = P.inverse();
		const auto unproject = [&inverse](double a, double b, double c, double d) {
			const Eigen::Vector4d h = inverse * Eigen::Vector4d(a, b, c, d);
			return Eigen::Vector3d(h.head<3>() / h.w());
		};
		// The ends of the middle image row on the far plane, and the projection centre.
		const Eigen::Vector3d left = unproject(-1, 0, 1, 1);
		const Eigen::Vector3d right = unproject(1, 0, 1, 1);
		double width = (right - left).norm();
		// The fourth row yields clip w, which grows along the viewing direction, so its first
		// three entries are the far plane's normal.
		Eigen::Vector3d normal = P.block<1, 3>(3, 0).transpose();
		if (normal.norm() > 0.0)
			normal.normalize();
		const Eigen::Vector3d centre = unproject(0, 0, 1, 0);
		double distance = std::abs(normal.dot(centre - left));

		// Example: measured 200 and 500 with detSizeX 400 give scale 2 and the result (400, 1000).
		double scale = 1.0;
		if (g.detSizeX > 0.0 && !g.useFanBeam)
			scale = g.detSizeX / width;
		else if (g.sourceDetDistance > 0.0)
			scale = g.sourceDetDistance / distance;
		width *= scale;
		distance *= scale;
		return {width, distance};
	}
}
