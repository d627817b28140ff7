/*
 * Converts rigid and affine 4x4 matrices to and from Euler angles, shear and scale, converts
 * rotations to and from quaternions, and averages or subdivides motions. The matrix builders rely
 * on eulerToRotation and the readers on the 3x3 matToEuler, so those two must keep the same axis
 * order and signs. distributeMotion2 gets its even share of a correction from fractionalMotion.
 * The functions share no mutable state.
 */
#include "host/lib/Pose.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <cmath>
#include <numbers>

namespace Kestrion::Pose
{
	namespace
	{
		constexpr double kDegToRad = std::numbers::pi / 180.0;
		constexpr double kRadToDeg = 180.0 / std::numbers::pi;
	}

	Eigen::Matrix3d eulerToRotation(const Eigen::Vector3d& a)
	{
		const Eigen::Vector3d r = a * kDegToRad;
		return (Eigen::AngleAxisd(r[0], Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(r[1], Eigen::Vector3d::UnitY()) *
				Eigen::AngleAxisd(r[2], Eigen::Vector3d::UnitZ()))
			.toRotationMatrix();
	}

	Eigen::Matrix4d translationMatrix(const Eigen::Vector3d& t)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = t;
		return m;
	}

	Eigen::Matrix4d rotationMatrix(double degrees, const Eigen::Vector3d& axis)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// AngleAxisd expects a unit axis, hence the normalisation.
		m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * kDegToRad, axis.normalized()).toRotationMatrix();
		return m;
	}

	Eigen::Matrix4d eulerToMat(const Eigen::Vector3d& t, const Eigen::Vector3d& a)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 3>(0, 0) = eulerToRotation(a);
		m.block<3, 1>(0, 3) = t;
		return m;
	}

	Eigen::Matrix4d eulerToMat(const double* v) { return eulerToMat(Eigen::Vector3d(v[0], v[1], v[2]), Eigen::Vector3d(v[3], v[4], v[5])); }

	Eigen::Vector3d matToEuler(const Eigen::Matrix3d& m)
	{
		// R = Rx(a) Ry(b) Rz(c) has first row (cb cc, -cb sc, sb) and last column (sb, -sa cb, ca cb).
		const double cb = std::hypot(m(0, 0), m(0, 1));
		// cb is a hypot and never negative, which keeps b within [-90, 90] degrees. Unlike asin,
		// atan2 also accepts a sine that rounding has pushed just above 1.
		const double b = std::atan2(m(0, 2), cb);
		double a = 0.0;
		double c = 0.0;
		if (cb > 1e-12)
		{
			a = std::atan2(-m(1, 2), m(2, 2));
			c = std::atan2(-m(0, 1), m(0, 0));
		}
		else
		{
			// Gimbal lock: only a +- c is defined; put it all into the first angle.
			a = std::atan2(m(2, 1), m(1, 1));
		}
		return Eigen::Vector3d(a, b, c) * kRadToDeg;
	}

	void matToEuler(const Eigen::Matrix4d& m, Eigen::Vector3d& t, Eigen::Vector3d& a)
	{
		t = m.block<3, 1>(0, 3);
		a = matToEuler(Eigen::Matrix3d(m.block<3, 3>(0, 0)));
	}

	void matToEuler(const Eigen::Matrix4d& m, double* v)
	{
		Eigen::Vector3d t, a;
		matToEuler(m, t, a);
		for (int k = 0; k < 3; ++k)
		{
			v[k] = t[k];
			v[k + 3] = a[k];
		}
	}

	Eigen::Matrix4d affineToMat(const Eigen::Vector3d& t, const Eigen::Vector3d& a, const Eigen::Vector3d& s, const Eigen::Vector3d& h, bool scaleAsFactor)
	{
		// With scaleAsFactor false, s holds the offset from 1, so 0.1 means a factor of 1.1.
		const Eigen::Vector3d scale = scaleAsFactor ? s : Eigen::Vector3d(s + Eigen::Vector3d::Ones());
		Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
		shear(0, 1) = h[0];
		shear(0, 2) = h[1];
		shear(1, 2) = h[2];
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		// Shear acts on a point first, then scale, then rotation; matToAffine depends on this
		// order.
		m.block<3, 3>(0, 0) = eulerToRotation(a) * scale.asDiagonal() * shear;
		m.block<3, 1>(0, 3) = t;
		return m;
	}

	void matToAffine(const Eigen::Matrix4d& m, Eigen::Vector3d& t, Eigen::Vector3d& a, Eigen::Vector3d& s, Eigen::Vector3d& h, bool scaleAsFactor)
	{
		t = m.block<3, 1>(0, 3);
		// L = R * S * H is a QR decomposition with the positive diagonal of the triangle as scale.
		const Eigen::Matrix3d linear = m.block<3, 3>(0, 0);
		const Eigen::HouseholderQR<Eigen::Matrix3d> qr(linear);
		Eigen::Matrix3d q = qr.householderQ();
		Eigen::Matrix3d u = qr.matrixQR().triangularView<Eigen::Upper>();
		for (int k = 0; k < 3; ++k)
			if (u(k, k) < 0.0)
			{
				// Negating row k of u and column k of q together leaves the product q * u
				// unchanged while making the diagonal positive.
				u.row(k) = -u.row(k);
				q.col(k) = -q.col(k);
			}
		const Eigen::Vector3d scale = u.diagonal();
		// q has the sign of the block's determinant, so a positive determinant is needed for it to
		// be a proper rotation here.
		a = matToEuler(q);
		s = scaleAsFactor ? scale : Eigen::Vector3d(scale - Eigen::Vector3d::Ones());
		// u is S * H, so each row carries its own scale: with scale[0] = 2 and h[0] = 0.5, u(0, 1)
		// is 1, and 1 / 2 gives back 0.5.
		h = Eigen::Vector3d(u(0, 1) / scale[0], u(0, 2) / scale[0], u(1, 2) / scale[1]);
	}

	Eigen::Matrix4d fractionalMotion(const Eigen::Matrix4d& m, double f)
	{
		// Screw motion: the rotation turns about an axis through a point c, and the translation
		// along the axis grows linearly, so that fractionalMotion(m, 1 / k) taken k times is m.
		const Eigen::Matrix3d r = m.block<3, 3>(0, 0);
		const Eigen::Vector3d t = m.block<3, 1>(0, 3);
		const Eigen::AngleAxisd rotation(r);
		Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
		// With almost no rotation there is no usable axis and I - R is nearly zero, so the motion
		// is treated as a pure translation.
		if (std::abs(rotation.angle()) < 1e-12)
		{
			result.block<3, 1>(0, 3) = f * t;
			return result;
		}
		const Eigen::Vector3d axis = rotation.axis();
		const Eigen::Vector3d along = axis.dot(t) * axis;
		// (I - R) is invertible across the axis: the minimal-norm solution is the point on the
		// screw axis nearest the origin.
		const Eigen::Matrix3d across = Eigen::Matrix3d::Identity() - r;
		// A half turn about z with t = (2, 0, 5) has along = (0, 0, 5) and I - R = diag(2, 2, 0),
		// so the centre is (1, 0, 0).
		const Eigen::Vector3d centre = across.jacobiSvd(Eigen::ComputeFullU | Eigen::ComputeFullV).solve(t - along);
		const Eigen::Matrix3d partial = Eigen::AngleAxisd(rotation.angle() * f, axis).toRotationMatrix();
		result.block<3, 3>(0, 0) = partial;
		// At f = 1 the second term equals t - along, so the sum is t again.
		result.block<3, 1>(0, 3) = f * along + (Eigen::Matrix3d::Identity() - partial) * centre;
		return result;
	}

	MatrixList distributeMotion2(const MatrixList& steps, const Eigen::Matrix4d& correction)
	{
		MatrixList result;
		if (steps.empty())
			return result;
		const Eigen::Matrix4d f = fractionalMotion(correction, 1.0 / double(steps.size()));
		// The chain after step m is X_m = Pi_m * F^(m+1); the last one is set to Pi * D exactly.
		Eigen::Matrix4d chain = Eigen::Matrix4d::Identity();
		Eigen::Matrix4d power = Eigen::Matrix4d::Identity();
		Eigen::Matrix4d reached = Eigen::Matrix4d::Identity();
		result.reserve(steps.size());
		for (size_t m = 0; m < steps.size(); ++m)
		{
			chain = steps[m] * chain;
			power = power * f;
			// Using the correction itself at the last step keeps the rounding gathered in power
			// out of the final chain.
			const Eigen::Matrix4d next = m + 1 == steps.size() ? Eigen::Matrix4d(chain * correction) : Eigen::Matrix4d(chain * power);
			// Each new step undoes the previous chain and applies the next, so the product
			// telescopes: for two steps, (X_1 * X_0^-1) * X_0 = X_1.
			result.push_back(next * reached.inverse());
			reached = next;
		}
		return result;
	}

	Eigen::Vector4d rotationToQuaternion(const Eigen::Matrix3d& m)
	{
		Eigen::Vector4d q;
		const double trace = m(0, 0) + m(1, 1) + m(2, 2);
		if (trace > 0.0)
		{
			// For a rotation the trace is 4w^2 - 1, so r is 2w and exceeds 1 in this branch, which
			// keeps the divisions well conditioned.
			const double r = std::sqrt(trace + 1.0);
			q[3] = r / 2.0;
			q[0] = (m(2, 1) - m(1, 2)) / (2.0 * r);
			q[1] = (m(0, 2) - m(2, 0)) / (2.0 * r);
			q[2] = (m(1, 0) - m(0, 1)) / (2.0 * r);
			return q;
		}
		// Here w may be near zero, so the largest diagonal entry picks the component to divide by.
		// A half turn about x, diag(1, -1, -1), gives a = 0, r = 2 and q = (1, 0, 0, 0).
		int a = 0;
		if (m(1, 1) > m(0, 0))
			a = 1;
		if (m(2, 2) > m(a, a))
			a = 2;
		// b and c follow a cyclically (a = 1 gives 2 and 0); swapping them would flip the sign of
		// q[3].
		const int b = (a + 1) % 3;
		const int c = (b + 1) % 3;
		const double r = std::sqrt(m(a, a) - m(b, b) - m(c, c) + 1.0);
		q[a] = r / 2.0;
		q[3] = (m(c, b) - m(b, c)) / (2.0 * r);
		q[b] = (m(b, a) + m(a, b)) / (2.0 * r);
		q[c] = (m(c, a) + m(a, c)) / (2.0 * r);
		return q;
	}

	Eigen::Matrix3d quaternionToRotation(const Eigen::Vector4d& q)
	{
		const double x = q[0], y = q[1], z = q[2], w = q[3];
		Eigen::Matrix3d r;
		// The formula assumes unit length and does not normalise q.
		r << 1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w), //
			2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w), //
			2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y);
		return r;
	}

	Eigen::Vector4d computeQuaternionAverage(const std::vector<Eigen::Vector4d>& quaternions)
	{
		// A zero matrix has no principal direction, so the empty list is answered before the
		// solver runs.
		if (quaternions.empty())
			return Eigen::Vector4d(0, 0, 0, 1);
		Eigen::Matrix4d accumulated = Eigen::Matrix4d::Zero();
		for (const auto& q : quaternions)
			accumulated += q * q.transpose();
		Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(accumulated);
		// Eigenvalues come in ascending order: the last eigenvector is the principal one.
		Eigen::Vector4d average = solver.eigenvectors().col(3).normalized();
		if (average[3] < 0.0)
			average = -average;
		return average;
	}
}
