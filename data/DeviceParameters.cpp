/*
 * Converts between a circular trajectory's global parameters and its per-frame camera matrices, in
 * both directions. For the estimate, OpenGL pairs are first turned into 3x4 pixel matrices; a
 * first pass over these collects camera centres and the mean principal point, a circle is fitted,
 * and a second pass measures each camera in the circle's frame and averages the results. The
 * opposite direction builds a frustum and a modelview chain for one frame and, on request, reduces
 * their product to a pixel matrix. Two point-normalisation helpers stand apart from this flow.
 */
#include "data/DeviceParameters.h"

#include "host/lib/CircleFit.h"
#include "host/lib/Pose.h"
#include "host/lib/ProjectiveGeometry.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <numbers>

namespace Kestrion::Vision
{
	namespace
	{
		constexpr double kDegToRad = std::numbers::pi / 180.0;
		constexpr double kRadToDeg = 180.0 / std::numbers::pi;
		using P34 = Eigen::Matrix<double, 3, 4>;

		struct Camera
		{
			Eigen::Matrix3d K;
			Eigen::Matrix3d R;
			Eigen::Vector3d t;
			// The point that R and t map to the camera origin: R * C + t = 0.
			Eigen::Vector3d centre() const { return -R.transpose() * t; }
		};

		bool decompose(const P34& P, Camera& c) { return ProjectiveGeometry::decomposeProjectionMatrix(P, c.K, c.R, c.t, true); }

		/// Signed shortest difference a - b of two angles (radians).
		double angleDifference(double a, double b)
		{
			const double twoPi = 2.0 * std::numbers::pi;
			// Brings an angle into one turn starting at 0; fmod keeps the sign of its argument,
			// hence the correction for negative values.
			const auto reduce = [twoPi](double x) {
				x = std::fmod(x, twoPi);
				return x < 0.0 ? x + twoPi : x;
			};
			a = reduce(a);
			b = reduce(b);
			// Swapping makes the difference non-negative, so the recursion goes one level deep at
			// most.
			if (a < b)
				return -angleDifference(b, a);
			const double d = a - b;
			// Example in degrees: 190 - 170 gives 20, while 350 - 10 gives d = 340 and so -20.
			// Exactly half a turn keeps the sign of the reduced difference.
			return twoPi - d >= d ? d : d - twoPi;
		}

		Eigen::Vector3d normalisedIfNonZero(const Eigen::Vector3d& v) { return v.squaredNorm() > 0.0 ? Eigen::Vector3d(v.normalized()) : v; }

		Eigen::Matrix4d translation(double x, double y, double z) { return Pose::translationMatrix(Eigen::Vector3d(x, y, z)); }

		bool isFinite(const DeviceParameters& dp)
		{
			// Covers the values measured from the matrices; a NaN from a single frame survives the
			// averaging and is caught here.
			for (double v : {dp.sourcePatDistance, dp.sourceDetDistance, dp.angleRange, dp.detOffsetX, dp.detRotation, dp.detShearX, dp.detShearY})
				if (!std::isfinite(v))
					return false;
			return true;
		}

		/// Detector offset and rotation contributions of one frame, measured in the circle frame
		/// (origin on the rotation axis, z along the axis, oriented along the image columns).
		void detectorPlacement(const P34& Pc, const Eigen::Vector3d& centreInCircle, double& offset, double& rotationDegrees)
		{
			const Eigen::Matrix3d M = Pc.leftCols<3>();
			const Eigen::Vector3d m3 = M.row(2).transpose();
			// Multiplying m3 by the determinant removes the arbitrary sign of a projection matrix:
			// negating Pc negates both factors, so the viewing direction stays the same.
			const double det = M.determinant();
			// The lateral offset is measured across the rotation axis, perpendicular to the principal
			// ray. Measuring it along the detector rows instead would shrink it by the cosine of the
			// detector rotation.
			offset = normalisedIfNonZero(det * m3.cross(Eigen::Vector3d::UnitZ())).dot(centreInCircle);

			// The direction whose image runs along the image columns: the detector's y axis.
			Eigen::Vector3d s = normalisedIfNonZero(M.inverse() * Eigen::Vector3d::UnitY());
			// An axis has no preferred sense; choosing the half with z >= 0 keeps alpha between 0
			// and 90 degrees.
			if (s.z() < 0.0)
				s = -s;
			const double alpha = std::atan2(std::hypot(s.x(), s.y()), s.z());
			const Eigen::Vector3d axis = normalisedIfNonZero(det * m3);
			// The sign is that of the turn about the viewing axis that carries the rotation axis onto
			// the detector's y axis; comparing both turns also decides small angles, where a fixed
			// threshold on one of them cannot.
			const double withPositive = s.dot(Eigen::AngleAxisd(alpha, axis) * Eigen::Vector3d::UnitZ());
			const double withNegative = s.dot(Eigen::AngleAxisd(-alpha, axis) * Eigen::Vector3d::UnitZ());
			rotationDegrees = (withPositive >= withNegative ? alpha : -alpha) * kRadToDeg;
		}
	}

	void homogenizePoints(Eigen::MatrixXd& points)
	{
		const Eigen::Index last = points.rows() - 1;
		if (last < 0)
			return;
		for (Eigen::Index j = 0; j < points.cols(); ++j)
			for (Eigen::Index i = 0; i < last; ++i)
				points(i, j) /= points(last, j);
		// Comes last because this row is the divisor in the loop above. A column ending in 0 has
		// no finite point and produces infinite or NaN entries.
		points.row(last).setOnes();
	}

	void normalise2Dpts(const Eigen::MatrixXd& points, Eigen::MatrixXd& normalised, Eigen::Matrix3d& T)
	{
		// Centroid and spread are measured on a dehomogenised copy, while T is applied to the
		// original points, so each column keeps its own homogeneous scale.
		Eigen::MatrixXd copy = points;
		homogenizePoints(copy);
		const double n = double(copy.cols());
		const double cx = copy.row(0).sum() / n;
		const double cy = copy.row(1).sum() / n;
		copy.row(0).array() -= cx;
		copy.row(1).array() -= cy;
		const double meanDistance = copy.topRows(2).colwise().norm().sum() / n;
		// Needs at least one column and points that do not all coincide. Example: (0, 0) and (2,
		// 0) have mean distance 1 from their centroid, so they end at -sqrt(2) and sqrt(2).
		const double scale = std::sqrt(2.0) / meanDistance;
		T << scale, 0.0, -scale * cx, 0.0, scale, -scale * cy, 0.0, 0.0, 1.0;
		normalised = T * points;
	}

	bool extractDeviceParametersFromProjectionMatrices(const ProjectionMatrixList& matrices, int width, int height, double pixelSize, DeviceParameters& dp,
		Eigen::Vector3d* centreOut, double* radiusOut, Eigen::Matrix3d* rotationOut)
	{
		const int n = int(matrices.size());
		// The negated comparison also rejects a NaN pixel size, which a plain <= 0 test would let
		// through.
		if (n < 3 || width <= 0 || height <= 0 || !(pixelSize > 0.0) || !std::isfinite(pixelSize))
			return false;

		std::vector<Camera> cameras(static_cast<size_t>(n));
		std::vector<Eigen::Vector3d> centres;
		double u = 0.0, v = 0.0;
		for (int i = 0; i < n; ++i)
		{
			const P34& P = matrices[size_t(i)];
			if (!decompose(P, cameras[size_t(i)]))
				return false;
			centres.push_back(cameras[size_t(i)].centre());
			const Eigen::Vector3d m1 = P.block<1, 3>(0, 0).transpose(), m2 = P.block<1, 3>(1, 0).transpose(), m3 = P.block<1, 3>(2, 0).transpose();
			// The row products give the principal point as a pixel index, whatever the scale of P.
			// The added 0.5 moves from pixel centres on integers to a coordinate that starts at
			// the image edge, so that width / 2 is the centre: index 255.5 of 512 pixels becomes
			// 256.
			u += m1.dot(m3) / m3.squaredNorm() + 0.5;
			v += m2.dot(m3) / m3.squaredNorm() + 0.5;
		}
		u /= n;
		v /= n;

		Eigen::Vector3d c;
		double r = 0.0;
		Eigen::Matrix3d Q;
		if (!Geometry::fitCircle3D(centres, c, r, Q, nullptr, false))
			return false;
		// Orient the circle normal along the image columns of most frames (images upright).
		int upsideDown = 0;
		for (const auto& cam : cameras)
			if (cam.R.row(1).dot(Q.row(2)) < 0.0)
				++upsideDown;
		// Negating two rows is a half turn about the circle's x axis, so Q stays a rotation;
		// negating the normal alone would mirror the frame. With 5 frames, 3 must disagree; a tie
		// changes nothing.
		if (upsideDown > n / 2)
			Q.bottomRows<2>() *= -1.0;

		// Maps a world point X to Q * (X - c). Multiplying the matrices by its inverse makes them
		// accept circle coordinates instead of world ones.
		Eigen::Matrix4d toCircle = Eigen::Matrix4d::Identity();
		toCircle.block<3, 3>(0, 0) = Q;
		toCircle.block<3, 1>(0, 3) = -Q * c;
		const Eigen::Matrix4d fromCircle = toCircle.inverse();

		DeviceParameters result = dp;
		result.numFrames = n;
		result.detSizeX = width * pixelSize;
		result.detSizeY = height * pixelSize;
		// Zero makes computeDeviceOpenGLMatrices derive the size from sourceDetDistance.
		result.reconSize = 0.0;
		result.angleTilt = 0.0;
		double depth = 0.0, focal = 0.0, range = 0.0, offset = 0.0, rotationSum = 0.0, previousPhi = 0.0;
		for (int i = 0; i < n; ++i)
		{
			const P34 Pc = matrices[size_t(i)] * fromCircle;
			Camera cam;
			if (!decompose(Pc, cam))
				return false;
			const Eigen::Vector3d C = cam.centre();
			// t is the circle centre seen from the camera, so its z is the source's distance from
			// the rotation centre along the principal ray.
			depth += cam.t.z();
			focal += cam.K(0, 0) * pixelSize;
			const double phi = std::atan2(C.y(), C.x());
			// Summing signed steps lets the range pass a half or full turn, provided neighbouring
			// frames lie less than 180 degrees apart. From 170 to -170 degrees counts as +20.
			if (i > 0)
				range += angleDifference(phi, previousPhi);
			previousPhi = phi;
			double frameOffset = 0.0, frameRotation = 0.0;
			detectorPlacement(Pc, C, frameOffset, frameRotation);
			offset += frameOffset;
			rotationSum += frameRotation;
		}
		result.sourcePatDistance = depth / n;
		result.sourceDetDistance = focal / n;
		result.angleRange = range * kRadToDeg;
		// The two axes carry opposite signs: for 512 x 512 pixels of 0.5 mm and u = v = 260,
		// detShearX is -2 and detShearY is 2.
		result.detShearX = -(u - width / 2.0) * pixelSize;
		result.detShearY = (v - height / 2.0) * pixelSize;
		result.detOffsetX = offset / n;
		result.detRotation = rotationSum / n;
		if (!isFinite(result))
			return false;

		dp = result;
		if (centreOut)
			*centreOut = c;
		if (radiusOut)
			*radiusOut = r;
		if (rotationOut)
			*rotationOut = Q;
		return true;
	}

	bool extractDeviceParametersFromOpenGLMatrices(const Matrix4dList& projections, const Matrix4dList& modelviews, int width, int height, double pixelSize,
		DeviceParameters& dp, Eigen::Vector3d* centre, double* radius, Eigen::Matrix3d* rotation)
	{
		// Surplus projections are ignored; the modelview list sets the frame count.
		if (projections.size() < modelviews.size())
			return false;
		ProjectionMatrixList matrices;
		matrices.reserve(modelviews.size());
		for (size_t i = 0; i < modelviews.size(); ++i)
			matrices.push_back(ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(projections[i] * modelviews[i], width, height));
		return extractDeviceParametersFromProjectionMatrices(matrices, width, height, pixelSize, dp, centre, radius, rotation);
	}

	void computeDeviceOpenGLMatrices(int frame, const DeviceParameters& dp, Eigen::Matrix4d& projection, Eigen::Matrix4d& modelview)
	{
		const double s = dp.reconSize == 0.0 ? dp.sourceDetDistance / 4.0 : dp.reconSize;
		// Half the space diagonal of a cube of edge s, so the planes enclose it in every
		// orientation. With sourceDetDistance 1200, reconSize 0 and sourcePatDistance 800, s is
		// 300 and the planes lie near 540 and 1060. The near plane must stay positive for a valid
		// frustum.
		const double halfDiagonal = std::sqrt(3.0) / 2.0 * s;
		const double nearPlane = dp.sourcePatDistance - halfDiagonal;
		const double farPlane = dp.sourcePatDistance + halfDiagonal;
		// Similar triangles: shrinks millimetres on the detector to the near plane, where the
		// frustum bounds are given.
		const double k = nearPlane / dp.sourceDetDistance;
		const double tilt = std::tan(dp.angleTilt * kDegToRad);
		// Without detRotation, this window shift matches the lift of tilt * sourcePatDistance in
		// the modelview, so the rotation centre keeps its place in the image while the view
		// becomes oblique.
		const double e = tilt * dp.sourceDetDistance;
		const double left = (dp.detShearX - dp.detSizeX / 2.0) * k, right = (dp.detShearX + dp.detSizeX / 2.0) * k;
		const double bottom = (e + dp.detShearY - dp.detSizeY / 2.0) * k, top = (e + dp.detShearY + dp.detSizeY / 2.0) * k;

		projection = ProjectiveGeometry::frustumMatrix(left, right, bottom, top, nearPlane, farPlane);

		// The first frame is at 0 and the last at angleRange: 5 frames over 200 degrees are 50
		// apart. The guard avoids dividing by zero for a single frame.
		const double theta = dp.numFrames < 2 ? 0.0 : frame * dp.angleRange / (dp.numFrames - 1);
		const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
		// Read from right to left: reconstruction pose and start angle, turn of this frame,
		// rotation axis laid along the view's y axis, detector offset, detector rotation, then the
		// move away from the source. The offset precedes detRotation, so it is measured across the
		// rotation axis, as in detectorPlacement.
		modelview = translation(0.0, 0.0, -dp.sourcePatDistance) * Pose::rotationMatrix(dp.detRotation, z) *
			translation(dp.detOffsetX, tilt * dp.sourcePatDistance, 0.0) * Pose::rotationMatrix(90.0, Eigen::Vector3d(-1.0, 0.0, 0.0)) * Pose::rotationMatrix(180.0, z) *
			Pose::rotationMatrix(theta, z) *
			Pose::eulerToMat(Eigen::Vector3d(dp.reconOffsetX, dp.reconOffsetY, dp.reconOffsetZ), Eigen::Vector3d(dp.reconRotX, dp.reconRotY, dp.angleStart));
	}

	void computeDeviceProjectionMatrices(int frame, const DeviceParameters& dp, int width, int height, Eigen::Matrix<double, 3, 4>& P)
	{
		Eigen::Matrix4d projection, modelview;
		computeDeviceOpenGLMatrices(frame, dp, projection, modelview);
		ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(projection * modelview, width, height, P);
	}
}
