/*
 * Fits circles in 3D and 2D and cylinders to points by least squares. Both 3D fits first take the
 * mean and principal directions of the points, which give the circle's plane or a first guess of
 * the cylinder's axis, and then work in coordinates centred on the mean. The 3D circle is solved
 * directly from a linear system, while the 2D circle and the cylinder can start from such a linear
 * solution and refine true distances step by step. Results are written after the last refusal, so
 * a failed fit leaves the caller's values as they were.
 */
#include "host/lib/CircleFit.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/QR>

#include <Eigen/Cholesky>

#include <cmath>

namespace Kestrion::Geometry
{
	namespace
	{
		// Expects a unit vector. The 0.9 limit keeps the helper axis away from n: the cross
		// product has length above 0.43 with X and at least 0.9 with Y, so normalising it never
		// divides by nearly zero.
		Eigen::Vector3d unitPerpendicular(const Eigen::Vector3d& n)
		{
			const Eigen::Vector3d other = std::abs(n.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
			return n.cross(other).normalized();
		}

		// Mean of the points and the eigen-decomposition of their scatter about it; false for a
		// value that is not finite.
		bool principalDirections(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& mean, Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>& solver)
		{
			// The points must not be empty, since the mean divides by their count; both callers
			// check a minimum first.
			mean.setZero();
			for (const auto& p : points)
			{
				if (!p.allFinite())
					return false;
				mean += p;
			}
			mean /= double(points.size());
			Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
			for (const auto& p : points)
				scatter += (p - mean) * (p - mean).transpose();
			solver.compute(scatter);
			return true;
		}
	}

	bool fitCircle3D(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& centre, double& radius, Eigen::Matrix3d& Q, double* residual, bool)
	{
		const size_t n = points.size();
		if (n < 3)
			return false;
		Eigen::Vector3d mean;
		Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
		if (!principalDirections(points, mean, solver))
			return false;
		// Eigenvalues come in increasing order. They are sums of squares, so the 1e-10 ratio below
		// means a width of 1e-5 of the length, and the negated comparisons also refuse NaN.
		const Eigen::Vector3d spread = solver.eigenvalues();
		// Points on one line span one direction only: no plane, no circle.
		if (!(spread[1] > 1e-10 * spread[2]) || !(spread[2] > 0.0))
			return false;
		// The direction of least spread is the plane's normal; its sign is arbitrary until the
		// area test below.
		Eigen::Vector3d normal = solver.eigenvectors().col(0).normalized();

		const Eigen::Vector3d e1 = unitPerpendicular(normal);
		const Eigen::Vector3d e2 = normal.cross(e1);
		Eigen::MatrixXd A(n, 3);
		Eigen::VectorXd b(n);
		for (size_t k = 0; k < n; ++k)
		{
			const Eigen::Vector3d d = points[k] - mean;
			const double u = d.dot(e1), v = d.dot(e2);
			// Each row states u² + v² + a u + b v + c = 0, which is linear in a, b and c.
			A.row(Eigen::Index(k)) << u, v, 1.0;
			b[Eigen::Index(k)] = -(u * u + v * v);
		}
		const Eigen::Vector3d coeffs = A.colPivHouseholderQr().solve(b);
		// Completing the square gives centre and radius: coefficients (-2, 0, -3) give centre (1,
		// 0) and r2 = 1 + 3 = 4, so radius 2.
		const double cu = -coeffs[0] / 2.0, cv = -coeffs[1] / 2.0;
		const double r2 = cu * cu + cv * cv - coeffs[2];
		if (!(r2 > 0.0) || !std::isfinite(r2))
			return false;
		const Eigen::Vector3d c = mean + cu * e1 + cv * e2;

		// Sums the signed triangles of the closed polygon around the centre. A negative sum means
		// the points run clockwise about the normal, which is then flipped so that their order
		// runs counter-clockwise.
		double signedArea = 0.0;
		for (size_t k = 0; k < n; ++k)
			signedArea += (points[k] - c).cross(points[(k + 1) % n] - c).dot(normal);
		if (signedArea < 0.0)
			normal = -normal;
		// The local x axis points at the first point, flattened into the plane; if nothing
		// remains, any in-plane direction serves.
		Eigen::Vector3d x = points[0] - c;
		x -= x.dot(normal) * normal;
		x = x.norm() > 0.0 ? Eigen::Vector3d(x.normalized()) : unitPerpendicular(normal);

		centre = c;
		radius = std::sqrt(r2);
		// The axes are the rows, so Q turns a world offset from the centre into local coordinates,
		// with z along the normal.
		Q.row(0) = x.transpose();
		Q.row(1) = normal.cross(x).transpose();
		Q.row(2) = normal.transpose();
		if (residual)
		{
			double sum = 0.0;
			for (const auto& p : points)
			{
				// Combines the radial and the out-of-plane error: local (3, 4, 2) with radius 4
				// adds 1² + 2² = 5.
				const Eigen::Vector3d local = Q * (p - c);
				sum += std::pow(std::hypot(local.x(), local.y()) - radius, 2) + local.z() * local.z();
			}
			*residual = std::sqrt(sum / double(n));
		}
		return true;
	}

	namespace
	{
		// Algebraic circle through 2D points: x² + y² + a x + b y + c = 0 in least squares.
		bool algebraicCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius)
		{
			const size_t n = points.size();
			if (n < 3)
				return false;
			// Centring on the mean keeps the squared terms small and the system well conditioned
			// for points far from the origin.
			Eigen::Vector2d mean = Eigen::Vector2d::Zero();
			for (const auto& p : points)
				mean += p;
			mean /= double(n);
			Eigen::MatrixXd A(n, 3);
			Eigen::VectorXd b(n);
			double scale = 0.0;
			for (size_t k = 0; k < n; ++k)
			{
				const Eigen::Vector2d d = points[k] - mean;
				A.row(Eigen::Index(k)) << d.x(), d.y(), 1.0;
				b[Eigen::Index(k)] = -d.squaredNorm();
				scale = std::max(scale, d.norm());
			}
			if (!(scale > 0.0))
				return false;
			Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(A);
			// Points on one line make the columns dependent, so the rank falls to 2 and the fit is
			// refused.
			qr.setThreshold(1e-10);
			if (qr.rank() < 3)
				return false;
			const Eigen::Vector3d coeffs = qr.solve(b);
			const Eigen::Vector2d c(-coeffs[0] / 2.0, -coeffs[1] / 2.0);
			const double r2 = c.squaredNorm() - coeffs[2];
			if (!(r2 > 0.0) || !std::isfinite(r2))
				return false;
			centre = mean + c;
			radius = std::sqrt(r2);
			return true;
		}
	}

	bool fitCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius, bool useStart, bool fixCentre, bool fixRadius, double* residual, bool)
	{
		// Counts the unknowns, two for the centre and one for the radius. With everything fixed
		// one point is still needed, because the residual divides by the count.
		const int free = (fixCentre ? 0 : 2) + (fixRadius ? 0 : 1);
		if (int(points.size()) < std::max(1, free))
			return false;
		for (const auto& p : points)
			if (!p.allFinite())
				return false;
		// The caller's values serve as the start, so with useStart or a fixed part they must be
		// set on entry.
		Eigen::Vector2d c = centre;
		double r = radius;
		if (!useStart && !fixCentre && !algebraicCircle(points, c, r))
		{
			// A kept radius still fits to points that give no algebraic circle: start at their mean.
			if (!fixRadius)
				return false;
			c = Eigen::Vector2d::Zero();
			for (const auto& p : points)
				c += p;
			c /= double(points.size());
		}
		// algebraicCircle overwrites r, so a fixed radius has to be put back here.
		if (fixRadius)
			r = radius;
		if (!c.allFinite() || !std::isfinite(r))
			return false;

		auto cost = [&](const Eigen::Vector2d& cc, double rr) {
			double sum = 0.0;
			for (const auto& p : points)
				sum += std::pow((p - cc).norm() - rr, 2);
			return sum;
		};
		// With a fixed centre the best radius is the mean distance, so no iteration is needed:
		// distances 1, 2 and 3 give 2.
		if (fixCentre && !fixRadius)
		{
			double sum = 0.0;
			for (const auto& p : points)
				sum += (p - c).norm();
			r = sum / double(points.size());
		}
		else if (free > 0)
		{
			// Gauss-Newton with step halving on the free parameters (centre first, then radius).
			double current = cost(c, r);
			for (int iteration = 0; iteration < 100; ++iteration)
			{
				Eigen::MatrixXd J(points.size(), free);
				Eigen::VectorXd e(points.size());
				for (size_t k = 0; k < points.size(); ++k)
				{
					const Eigen::Vector2d d = points[k] - c;
					const double distance = d.norm();
					// A point exactly on the centre has no direction; zero avoids a division by
					// zero.
					const Eigen::Vector2d u = distance > 0.0 ? Eigen::Vector2d(d / distance) : Eigen::Vector2d::Zero();
					// The columns hold the derivatives of distance - r for the free parameters, in
					// the same order in which the step is unpacked below.
					int column = 0;
					if (!fixCentre)
					{
						J(Eigen::Index(k), column++) = -u.x();
						J(Eigen::Index(k), column++) = -u.y();
					}
					if (!fixRadius)
						J(Eigen::Index(k), column) = -1.0;
					e[Eigen::Index(k)] = distance - r;
				}
				const Eigen::VectorXd step = (J.transpose() * J).ldlt().solve(-J.transpose() * e);
				if (!step.allFinite())
					break;
				bool accepted = false;
				// Tries the full step, then halves it up to 19 times until the cost does not rise.
				for (double scale = 1.0; scale > 1e-6; scale *= 0.5)
				{
					Eigen::Vector2d cn = c;
					double rn = r;
					int column = 0;
					if (!fixCentre)
					{
						cn.x() += scale * step[column++];
						cn.y() += scale * step[column++];
					}
					if (!fixRadius)
						rn += scale * step[column];
					const double next = cost(cn, rn);
					if (next <= current)
					{
						c = cn;
						r = rn;
						// A step with almost no gain is still taken, but ends the iteration.
						accepted = current - next > 1e-15 * (1.0 + current);
						current = next;
						break;
					}
				}
				if (!accepted || step.norm() < 1e-13 * (1.0 + std::abs(r)))
					break;
			}
		}
		if (!c.allFinite() || !std::isfinite(r))
			return false;
		centre = c;
		radius = std::abs(r);
		if (residual)
			*residual = std::sqrt(cost(centre, radius) / double(points.size()));
		return true;
	}

	bool fitCylinder(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d* centre, double* radius, Eigen::Matrix3d* rotation, double* residual)
	{
		// Five unknowns need five points: two for the axis position, two for its direction and one
		// for the radius.
		const size_t n = points.size();
		if (n < 5)
			return false;
		Eigen::Vector3d mean;
		Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
		if (!principalDirections(points, mean, solver))
			return false;
		// In increasing order, spreads 1, 1, 10 (a long cylinder) pick index 2 as the axis, and 1,
		// 5, 5 (a short one) pick index 0.
		const Eigen::Vector3d spread = solver.eigenvalues();
		if (!(spread[2] > 0.0))
			return false;
		// On a cylinder the two directions across the axis spread alike; the axis is the
		// direction whose spread differs most from the other two.
		const int axisIndex = spread[1] - spread[0] > spread[2] - spread[1] ? 0 : 2;
		Eigen::Matrix3d B;
		// B is a right-handed orthonormal frame with the axis guess as z, so its transpose takes
		// world offsets to local ones.
		B.col(2) = solver.eigenvectors().col(axisIndex).normalized();
		B.col(0) = unitPerpendicular(B.col(2));
		B.col(1) = B.col(2).cross(B.col(0));

		std::vector<Eigen::Vector3d> local(n);
		std::vector<Eigen::Vector2d> across(n);
		for (size_t k = 0; k < n; ++k)
		{
			local[k] = B.transpose() * (points[k] - mean);
			across[k] = local[k].head<2>();
		}
		Eigen::Vector2d c0;
		double r0 = 0.0;
		if (!algebraicCircle(across, c0, r0))
			return false;

		// Parameters: axis point (x, y, 0), axis direction (a, b, 1) normalised, radius.
		using Vector5d = Eigen::Matrix<double, 5, 1>;
		auto residuals = [&](const Vector5d& q, Eigen::VectorXd& e) {
			const Eigen::Vector3d c(q[0], q[1], 0.0);
			const Eigen::Vector3d d = Eigen::Vector3d(q[2], q[3], 1.0).normalized();
			for (size_t k = 0; k < n; ++k)
			{
				const Eigen::Vector3d v = local[k] - c;
				e[Eigen::Index(k)] = (v - v.dot(d) * d).norm() - q[4];
			}
		};
		Vector5d q;
		// Starts with the axis along local z through the centre of the circle fitted to the
		// projected points.
		q << c0.x(), c0.y(), 0.0, 0.0, r0;
		Eigen::VectorXd e(n), en(n);
		residuals(q, e);
		double current = e.squaredNorm();
		double lambda = 1e-3;
		const double h = 1e-7 * (1.0 + r0);
		Eigen::MatrixXd J(n, 5);
		for (int iteration = 0; iteration < 200; ++iteration)
		{
			for (int j = 0; j < 5; ++j)
			{
				Vector5d plus = q, minus = q;
				// Central differences: slopes use a fixed step, lengths one that grows with the
				// radius, so 5.1e-6 for radius 50.
				const double step = j == 2 || j == 3 ? 1e-7 : h;
				plus[j] += step;
				minus[j] -= step;
				Eigen::VectorXd ep(n), em(n);
				residuals(plus, ep);
				residuals(minus, em);
				J.col(j) = (ep - em) / (2.0 * step);
			}
			const Eigen::Matrix<double, 5, 5> JtJ = J.transpose() * J;
			const Vector5d g = J.transpose() * e;
			bool accepted = false;
			for (int attempt = 0; attempt < 20 && !accepted; ++attempt)
			{
				Eigen::Matrix<double, 5, 5> A = JtJ;
				// Levenberg-Marquardt damping: a larger lambda gives a shorter, more cautious
				// step, and the 1e-12 keeps a zero diagonal entry from staying undamped.
				A.diagonal() += lambda * (JtJ.diagonal().array() + 1e-12).matrix();
				const Vector5d delta = A.ldlt().solve(-g);
				if (!delta.allFinite())
					break;
				const Vector5d qn = q + delta;
				residuals(qn, en);
				const double next = en.squaredNorm();
				if (std::isfinite(next) && next <= current)
				{
					// Must be computed before current is replaced, as it compares the old cost
					// with the new one.
					const bool converged = current - next <= 1e-14 * (1.0 + current) || delta.norm() < 1e-12 * (1.0 + r0);
					q = qn;
					e = en;
					current = next;
					// Success relaxes the damping tenfold, down to 1e-12, and a rejected step
					// raises it tenfold for the next attempt.
					lambda = std::max(1e-12, lambda / 10.0);
					accepted = true;
					// Setting the counter to its limit ends the outer loop too.
					if (converged)
						iteration = 200;
				}
				else
					lambda *= 10.0;
			}
			// When no attempt helped, the last accepted parameters stand as the result.
			if (!accepted)
				break;
		}
		if (!q.allFinite())
			return false;
		const Eigen::Vector3d dLocal = Eigen::Vector3d(q[2], q[3], 1.0).normalized();
		const Eigen::Vector3d cLocal(q[0], q[1], 0.0);
		// The axis point nearest the mean of the points (the local origin).
		const Eigen::Vector3d nearest = cLocal - cLocal.dot(dLocal) * dLocal;
		Eigen::Vector3d axis = B * dLocal;
		Eigen::Index largest = 0;
		// Direction and opposite describe the same axis; making the largest component positive
		// fixes the choice, so (0.1, -0.9, 0.2) is negated.
		axis.cwiseAbs().maxCoeff(&largest);
		if (axis[largest] < 0.0)
			axis = -axis;
		if (centre)
			*centre = mean + B * nearest;
		if (radius)
			*radius = std::abs(q[4]);
		if (rotation)
		{
			// Here the axes are the columns, unlike the rows of Q in fitCircle3D, so this matrix
			// takes local directions to world.
			rotation->col(2) = axis;
			rotation->col(0) = unitPerpendicular(axis);
			rotation->col(1) = axis.cross(rotation->col(0));
		}
		if (residual)
			*residual = std::sqrt(current / double(n));
		return true;
	}
}
