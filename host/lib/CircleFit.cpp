#include "host/lib/CircleFit.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/QR>

#include <cmath>

namespace Kestrion::Geometry
{
	namespace
	{
		Eigen::Vector3d unitPerpendicular(const Eigen::Vector3d& n)
		{
			const Eigen::Vector3d other = std::abs(n.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
			return n.cross(other).normalized();
		}
	}

	bool fitCircle3D(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& centre, double& radius, Eigen::Matrix3d& Q, double* residual, bool)
	{
		const size_t n = points.size();
		if (n < 3)
			return false;
		Eigen::Vector3d mean = Eigen::Vector3d::Zero();
		for (const auto& p : points)
		{
			if (!p.allFinite())
				return false;
			mean += p;
		}
		mean /= double(n);
		Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
		for (const auto& p : points)
			scatter += (p - mean) * (p - mean).transpose();
		Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
		const Eigen::Vector3d spread = solver.eigenvalues();
		// Points on one line span one direction only: no plane, no circle.
		if (!(spread[1] > 1e-10 * spread[2]) || !(spread[2] > 0.0))
			return false;
		Eigen::Vector3d normal = solver.eigenvectors().col(0).normalized();

		const Eigen::Vector3d e1 = unitPerpendicular(normal);
		const Eigen::Vector3d e2 = normal.cross(e1);
		Eigen::MatrixXd A(n, 3);
		Eigen::VectorXd b(n);
		for (size_t k = 0; k < n; ++k)
		{
			const Eigen::Vector3d d = points[k] - mean;
			const double u = d.dot(e1), v = d.dot(e2);
			A.row(Eigen::Index(k)) << u, v, 1.0;
			b[Eigen::Index(k)] = -(u * u + v * v);
		}
		const Eigen::Vector3d coeffs = A.colPivHouseholderQr().solve(b);
		const double cu = -coeffs[0] / 2.0, cv = -coeffs[1] / 2.0;
		const double r2 = cu * cu + cv * cv - coeffs[2];
		if (!(r2 > 0.0) || !std::isfinite(r2))
			return false;
		const Eigen::Vector3d c = mean + cu * e1 + cv * e2;

		double signedArea = 0.0;
		for (size_t k = 0; k < n; ++k)
			signedArea += (points[k] - c).cross(points[(k + 1) % n] - c).dot(normal);
		if (signedArea < 0.0)
			normal = -normal;
		Eigen::Vector3d x = points[0] - c;
		x -= x.dot(normal) * normal;
		x = x.norm() > 0.0 ? Eigen::Vector3d(x.normalized()) : unitPerpendicular(normal);

		centre = c;
		radius = std::sqrt(r2);
		Q.row(0) = x.transpose();
		Q.row(1) = normal.cross(x).transpose();
		Q.row(2) = normal.transpose();
		if (residual)
		{
			double sum = 0.0;
			for (const auto& p : points)
			{
				const Eigen::Vector3d local = Q * (p - c);
				sum += std::pow(std::hypot(local.x(), local.y()) - radius, 2) + local.z() * local.z();
			}
			*residual = std::sqrt(sum / double(n));
		}
		return true;
	}
}
