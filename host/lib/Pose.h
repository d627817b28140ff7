#pragma once
// Rigid poses as 4x4 matrices acting on column vectors, and their six-number Euler form.
//
// Euler convention (one convention for every function here): angles in degrees, rotation
// R = Rx(a0) * Ry(a1) * Rz(a2), so a point is turned about z first, then y, then x. The third
// angle alone is a turn about z: (0, 0, 180) is the half turn about z. The first angle lies in
// (-180, 180], the second in [-90, 90], the third in (-180, 180]; in gimbal lock (second angle
// +-90) the third angle is 0.
//
// Quaternions are 4-vectors (x, y, z, w).
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>

#include <functional>
#include <type_traits>
#include <vector>

namespace Kestrion::Pose
{
	/// Rotation matrix of the Euler angles a (degrees).
	Eigen::Matrix3d eulerToRotation(const Eigen::Vector3d& a);
	/// Pure translation by t.
	Eigen::Matrix4d translationMatrix(const Eigen::Vector3d& t);
	/// Pure rotation by `degrees` about `axis` (right-handed; the axis need not be normalised).
	Eigen::Matrix4d rotationMatrix(double degrees, const Eigen::Vector3d& axis);

	/// Rigid matrix with rotation block of the angles a (degrees) and last column t.
	Eigen::Matrix4d eulerToMat(const Eigen::Vector3d& t, const Eigen::Vector3d& a);
	/// The same from six numbers: t then a.
	Eigen::Matrix4d eulerToMat(const double* sixValues);

	/// Euler angles (degrees) of a rotation matrix; inverts eulerToRotation.
	Eigen::Vector3d matToEuler(const Eigen::Matrix3d& rotation);
	/// Translation and Euler angles of a rigid matrix.
	void matToEuler(const Eigen::Matrix4d& m, Eigen::Vector3d& t, Eigen::Vector3d& a);
	/// Six numbers, t then a.
	void matToEuler(const Eigen::Matrix4d& m, double* sixValues);

	/// Affine matrix T(t) * R(a) * S * H from four 3-vectors: translation t, Euler angles a (degrees),
	/// scaling s and shear h. S = diag(1 + s) when `p_scaleAsFactor` is false, so that all-zero
	/// values give the identity, and diag(s) when it is true. H is the unit upper triangle with
	/// (h0, h1, h2) at (0, 1), (0, 2) and (1, 2).
	Eigen::Matrix4d affineToMat(const Eigen::Vector3d& t, const Eigen::Vector3d& a, const Eigen::Vector3d& s, const Eigen::Vector3d& h, bool p_scaleAsFactor);
	/// Inverts affineToMat for an upper-left block with positive determinant.
	void matToAffine(const Eigen::Matrix4d& m, Eigen::Vector3d& t, Eigen::Vector3d& a, Eigen::Vector3d& s, Eigen::Vector3d& h, bool p_scaleAsFactor);

	using MatrixList = std::vector<Eigen::Matrix4d, Eigen::aligned_allocator<Eigen::Matrix4d>>;
	/// The rigid motion m taken a fraction f of the way from the identity along its screw motion
	/// (f = 1 gives m, f = 0 the identity, and the motion for 1/k applied k times gives m).
	Eigen::Matrix4d fractionalMotion(const Eigen::Matrix4d& m, double f);
	/// Spreads a correction over a run of chained steps S_0, ..., S_{L-1} (S_0 applied first). The
	/// correction D acts on the right of the chain, Pi = S_{L-1} * ... * S_0, which must become
	/// Pi * D. With F = D^(1/L) (fractionalMotion) the chain after step m becomes Pi_m * F^(m+1),
	/// so the correction grows evenly along the run; returned are the new steps, one per step,
	/// whose product is Pi * D. An empty run gives an empty list.
	MatrixList distributeMotion2(const MatrixList& steps, const Eigen::Matrix4d& correction);

	/// Quaternion (x, y, z, w) of a 3x3 rotation block by the standard trace-based conversion,
	/// without renormalisation.
	Eigen::Vector4d rotationToQuaternion(const Eigen::Matrix3d& m);
	/// Rotation matrix of a unit quaternion (x, y, z, w).
	Eigen::Matrix3d quaternionToRotation(const Eigen::Vector4d& q);

	/// Average rotation of the given quaternions: the principal eigenvector of the sum of q q^T, so
	/// that q and -q count as the same rotation and longer quaternions weigh more. The result has
	/// unit length and a non-negative w; an empty list gives the identity (0, 0, 0, 1).
	Eigen::Vector4d computeQuaternionAverage(const std::vector<Eigen::Vector4d>& quaternions);

	/// Average of the poses getter(it) for it in [first, last): the mean translation and the
	/// quaternion average of the rotations. Poses with an exact 0 at (3, 3) are skipped. When no
	/// pose is used the identity is returned. An empty getter throws std::bad_function_call as soon
	/// as the range holds an element.
	template <class Iterator>
	Eigen::Matrix4d computeAveragePose(Iterator first, Iterator last, const std::function<Eigen::Matrix4d(std::type_identity_t<Iterator>&)>& getter)
	{
		Eigen::Vector3d sum = Eigen::Vector3d::Zero();
		std::vector<Eigen::Vector4d> quaternions;
		for (Iterator it = first; it != last; ++it)
		{
			const Eigen::Matrix4d p = getter(it);
			if (p(3, 3) == 0.0)
				continue;
			sum += p.block<3, 1>(0, 3);
			quaternions.push_back(rotationToQuaternion(p.block<3, 3>(0, 0)));
		}
		Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
		if (quaternions.empty())
			return result;
		result.block<3, 1>(0, 3) = sum / double(quaternions.size());
		result.block<3, 3>(0, 0) = quaternionToRotation(computeQuaternionAverage(quaternions));
		return result;
	}
}
