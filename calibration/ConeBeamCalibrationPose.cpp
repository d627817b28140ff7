// Per-frame poses: the refinement of one frame against its beads, and the initial estimate of K and
// every pose from the bead correspondences that the bundle adjustment starts from.
#include "calibration/ConeBeamCalibration.h"

#include "calibration/LevenbergMarquardt.h"
#include "host/core/Log.h"
#include "host/lib/Geometry.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* kCategory = "CT.Calibration";

		Eigen::Matrix3d skew(const Eigen::Vector3d& v)
		{
			Eigen::Matrix3d m;
			m << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
			return m;
		}

		template <class T>
		std::string text(const T& value)
		{
			std::ostringstream out;
			out << value;
			return out.str();
		}
	}

	Eigen::Matrix3d ConeBeamCalibration::rotationFromVector(const Eigen::Vector3d& w)
	{
		const double theta = w.norm();
		if (!(theta > 0.0))
			return Eigen::Matrix3d::Identity();
		return Eigen::AngleAxisd(theta, w / theta).toRotationMatrix();
	}

	Eigen::Vector3d ConeBeamCalibration::vectorFromRotation(const Eigen::Matrix3d& R)
	{
		const Eigen::Quaterniond q(R);
		const Eigen::Vector3d v = q.vec();
		const double length = v.norm();
		if (!(length > 0.0))
			return Eigen::Vector3d::Zero();
		const double angle = 2.0 * std::atan2(length, std::abs(q.w()));
		Eigen::Vector3d axis = v / length;
		if (q.w() < 0.0)
			axis = -axis;
		return angle * axis;
	}

	void ConeBeamCalibration::computeEpsRefinement(const Eigen::VectorXd& p, const RefinementData& data, Eigen::VectorXd& residual)
	{
		const Eigen::Matrix3d R = rotationFromVector(p.head<3>());
		const Eigen::Vector3d t = p.segment<3>(3);
		const Eigen::Matrix3d& K = data.K;
		for (size_t i = 0; i < data.X.size(); ++i)
		{
			const Eigen::Vector3d q = R * data.X[i] + t;
			const Eigen::Index r = Eigen::Index(2 * i);
			residual(r) = (K(0, 0) * q.x() + K(0, 1) * q.y() + K(0, 2) * q.z()) / q.z() - data.x[i].x();
			residual(r + 1) = (K(1, 1) * q.y() + K(1, 2) * q.z()) / q.z() - data.x[i].y();
		}
	}

	void ConeBeamCalibration::computeJRefinement(const Eigen::VectorXd& p, const RefinementData& data, Eigen::MatrixXd& J)
	{
		const Eigen::Vector3d w = p.head<3>();
		const double theta2 = w.squaredNorm();
		const Eigen::Matrix3d R = rotationFromVector(w);
		const Eigen::Vector3d t = p.segment<3>(3);
		const Eigen::Matrix3d& K = data.K;

		// dR/dw_k = (w_k [w]x + [w x (I - R) e_k]x) R / theta^2, the closed form of the Rodrigues
		// derivative; at theta = 0 its limit is [e_k]x.
		Eigen::Matrix3d dR[3];
		for (int k = 0; k < 3; ++k)
		{
			const Eigen::Vector3d e = Eigen::Vector3d::Unit(k);
			if (theta2 > 0.0)
				dR[k] = (w(k) * skew(w) + skew(w.cross((Eigen::Matrix3d::Identity() - R) * e))) * R / theta2;
			else
				dR[k] = skew(e);
		}

		for (size_t i = 0; i < data.X.size(); ++i)
		{
			const Eigen::Vector3d& X = data.X[i];
			const Eigen::Vector3d q = R * X + t;
			const double U = K(0, 0) * q.x() + K(0, 1) * q.y() + K(0, 2) * q.z();
			const double V = K(1, 1) * q.y() + K(1, 2) * q.z();
			const double iz = 1.0 / q.z();
			// Derivatives of the two residuals by the camera-frame point q.
			const Eigen::RowVector3d du(K(0, 0) * iz, K(0, 1) * iz, K(0, 2) * iz - U * iz * iz);
			const Eigen::RowVector3d dv(0.0, K(1, 1) * iz, K(1, 2) * iz - V * iz * iz);
			const Eigen::Index r = Eigen::Index(2 * i);
			for (int k = 0; k < 3; ++k)
			{
				const Eigen::Vector3d dq = dR[k] * X;
				J(r, k) = du.dot(dq);
				J(r + 1, k) = dv.dot(dq);
			}
			J.block<1, 3>(r, 3) = du;
			J.block<1, 3>(r + 1, 3) = dv;
		}
	}

	void ConeBeamCalibration::refinePose(const std::vector<Eigen::Vector3d>& X, const std::vector<Eigen::Vector2d>& x, const Eigen::Matrix3d& p_K, Eigen::Matrix3d& R,
		Eigen::Vector3d& t) const
	{
		if (X.size() != x.size() || X.size() < 3)
			return;
		LevenbergMarquardt optimiser;
		optimiser.init(6, int(2 * X.size()));
		Eigen::VectorXd p(6);
		p << vectorFromRotation(R), t;
		RefinementData data;
		data.X = X;
		data.x = x;
		data.K = p_K;
		optimiser.run(p, data, &computeEpsRefinement, &computeJRefinement, 20, 1e-6, 1e-6, nullptr, 0.01);
		R = rotationFromVector(p.head<3>());
		t = p.segment<3>(3);
	}

	bool ConeBeamCalibration::estimateInitialPoses(const Visibility& visible, const std::vector<std::vector<Eigen::Vector2d>>& x, Progress::Task* task)
	{
		const int F = frameCount;
		const int P = int(phantomPoints.size());
		auto message = [this](auto&& build) {
			if (verbosity > 0)
				Log::logLazy(Log::Info, kCategory, build);
		};
		auto advance = [task] {
			if (task)
				task->incrementStep();
		};
		auto openDebugFile = [this](const char* name, std::ofstream& out) {
			// Without an output folder there is nowhere to put debug files.
			if (verbosity > 1 && !outputFolder.empty())
				out.open((std::filesystem::path(outputFolder) / name).string(), std::ios::trunc);
		};

		// Beads and points of frame i, paired entry by entry.
		const std::vector<Eigen::Vector2d> none;
		auto beadsOf = [&](int i) {
			std::vector<Eigen::Vector3d> X;
			if (i < visible.rows())
				for (int k = 0; k < P && k < visible.cols(); ++k)
					if (visible(i, k))
						X.push_back(phantomPoints[size_t(k)]);
			return X;
		};
		auto pointsOf = [&](int i) -> const std::vector<Eigen::Vector2d>& { return i < int(x.size()) ? x[size_t(i)] : none; };

		rotations.resize(size_t(std::max(0, F)), Eigen::Matrix3d::Identity());
		translations.resize(size_t(std::max(0, F)), Eigen::Vector3d::Zero());
		K.setIdentity();
		std::vector<bool> valid(size_t(std::max(0, F)), false);
		Eigen::Matrix3d sum = Eigen::Matrix3d::Zero();
		int accepted = 0;

		std::ofstream kinit;
		openDebugFile("Kinit.txt", kinit);
		for (int i = 0; i < F; ++i)
		{
			advance();
			const std::vector<Eigen::Vector3d> X = beadsOf(i);
			const std::vector<Eigen::Vector2d>& xi = pointsOf(i);
			if (P < 1 || X.size() <= 5)
			{
				message([&] { return "Skipping frame " + text(i) + " due to insufficient number of points"; });
				continue;
			}
			double planarity = 0.0;
			Geometry::fitPlane(X, nullptr, &planarity, false);
			if (planarity < 1.0)
			{
				message([&] { return "Skipping frame " + text(i) + " due to planar point configuration (planarity " + text(planarity) + ")"; });
				continue;
			}
			Eigen::Matrix<double, 3, 4> Pi = Eigen::Matrix<double, 3, 4>::Zero();
			const bool ok = ProjectiveGeometry::computeProjectionMatrix(X, xi, Pi);
			if (verbosity > 1)
				Log::logLazy(Log::Debug, kCategory,
					[&] { return "Reprojection error for frame " + text(i) + ": " + text(ProjectiveGeometry::computeReprojectionError(Pi, X, xi)); });
			if (!ok)
			{
				message([&] { return "Skipping frame " + text(i) + " due to failure in pose estimation"; });
				continue;
			}
			Eigen::Matrix3d Ki;
			ProjectiveGeometry::decomposeProjectionMatrix(Pi, Ki, rotations[size_t(i)], translations[size_t(i)], true);
			if (!(Ki(0, 0) >= 1e-4))
				continue;
			valid[size_t(i)] = true;
			if (kinit.is_open())
			{
				for (int c = 0; c < 3; ++c)
					for (int r = 0; r < 3; ++r)
						kinit << Ki(r, c) << (r == 2 && c == 2 ? "\n" : " ");
			}
			sum += Ki;
			++accepted;
		}
		kinit.close();

		// Without a single fitted frame there is neither a mean focal length nor a pose to hand
		// on to the other frames.
		if (accepted == 0)
		{
			Log::log(Log::Error, kCategory, "Initial pose estimation failed: no frame shows enough non-coplanar beads for a projection fit");
			return false;
		}

		const Eigen::Matrix3d m = sum / double(accepted);
		const double a = aspectRatio;
		const double f = (m(1, 1) / a + m(0, 0)) / 2.0;
		K.setIdentity();
		K(0, 0) = f;
		K(1, 1) = a * f;
		K(0, 2) = m(0, 2);
		K(1, 2) = m(1, 2);
		if (principalPointAtImageCenter)
		{
			K(0, 2) = imageWidth * 0.5;
			K(1, 2) = imageHeight * 0.5;
		}
		message([&] { return "Initial pose K:\n " + text(K); });
		const Eigen::Matrix3d Kinv = K.inverse();

		std::ofstream pout;
		openDebugFile("P_out.txt", pout);
		Eigen::Matrix3d reference = Eigen::Matrix3d::Identity();
		int posed = 0;
		for (int i = 0; i < F; ++i)
		{
			advance();
			if (!valid[size_t(i)])
				continue;
			valid[size_t(i)] = false;
			const std::vector<Eigen::Vector3d> X = beadsOf(i);
			const std::vector<Eigen::Vector2d>& xi = pointsOf(i);
			std::vector<Eigen::Vector2d> normalised;
			normalised.reserve(xi.size());
			for (const Eigen::Vector2d& p : xi)
				normalised.push_back((Kinv * p.homogeneous()).head<2>());

			Eigen::Matrix<double, 3, 4> candidates[2] = {Eigen::Matrix<double, 3, 4>::Zero(), Eigen::Matrix<double, 3, 4>::Zero()};
			bool second = false;
			ProjectiveGeometry::computeProjectionMatrix(X, normalised, candidates[0], candidates[1], second);
			Eigen::Matrix3d Rc[2];
			Eigen::Vector3d tc[2];
			for (int c = 0; c < (second ? 2 : 1); ++c)
			{
				Eigen::Matrix<double, 3, 4>& candidate = candidates[c];
				if (candidate.leftCols<3>().determinant() < 0.0)
					candidate = -candidate;
				Eigen::JacobiSVD<Eigen::Matrix3d> svd(candidate.leftCols<3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
				Rc[c] = svd.matrixU() * svd.matrixV().transpose();
				const double largest = svd.singularValues()(0);
				tc[c] = largest > 0.0 ? Eigen::Vector3d(candidate.col(3) / largest) : Eigen::Vector3d::Zero();
				refinePose(X, xi, K, Rc[c], tc[c]);
			}
			int chosen = 0;
			if (second && reference != Eigen::Matrix3d::Identity())
			{
				const Eigen::Vector3d axis = reference.transpose() * Eigen::Vector3d::UnitZ();
				const double d1 = axis.dot(Rc[0].transpose() * Eigen::Vector3d::UnitZ());
				const double d2 = axis.dot(Rc[1].transpose() * Eigen::Vector3d::UnitZ());
				if (d2 > d1)
					chosen = 1;
			}
			const Eigen::Matrix3d& R = Rc[chosen];
			const Eigen::Vector3d& t = tc[chosen];

			const Eigen::Matrix3d M = K * R;
			Eigen::Vector3d v = M.determinant() * M.row(2).transpose();
			Eigen::Vector3d C = -R.transpose() * t;
			if (v.squaredNorm() > 0.0)
				v.normalize();
			if (C.squaredNorm() > 0.0)
				C.normalize();
			if (v.dot(-C) < 0.0)
			{
				message([&] { return "Points behind camera in frame " + text(i); });
				continue;
			}
			rotations[size_t(i)] = R;
			translations[size_t(i)] = t;
			reference = R;
			valid[size_t(i)] = true;
			++posed;
			if (pout.is_open())
			{
				Eigen::Matrix<double, 3, 4> Rt;
				Rt << R, t;
				pout << (K * Rt) << "\n";
			}
		}
		pout.close();
		if (posed == 0)
		{
			Log::log(Log::Error, kCategory, "Initial pose estimation failed: no frame gives a pose in front of the camera");
			return false;
		}

		auto fix = [&](int i, int source) {
			message([&] { return "Fixing frame " + text(i); });
			rotations[size_t(i)] = rotations[size_t(source)];
			translations[size_t(i)] = translations[size_t(source)];
			const std::vector<Eigen::Vector3d> X = beadsOf(i);
			const std::vector<Eigen::Vector2d>& xi = pointsOf(i);
			refinePose(X, xi, K, rotations[size_t(i)], translations[size_t(i)]);
			message([&] {
				Eigen::Matrix<double, 3, 4> Rt;
				Rt << rotations[size_t(i)], translations[size_t(i)];
				return "Reprojection error after nonlinear refinement " + text(i) + ": " + text(ProjectiveGeometry::computeReprojectionError(K * Rt, X, xi));
			});
			valid[size_t(i)] = true;
		};
		for (int i = 1; i < F; ++i)
			if (!valid[size_t(i)] && valid[size_t(i - 1)])
				fix(i, i - 1);
		for (int i = F - 2; i >= 0; --i)
			if (!valid[size_t(i)])
				fix(i, i + 1);
		return true;
	}
}
