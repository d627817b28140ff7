#pragma once
// A synthetic circular scan with known intrinsics and poses, and the exact image points of a bead
// list in it: the reference the calibration's estimates are checked against.
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>
#include <cstdint>
#include <vector>

namespace Kestrion::CalibrationFixture
{
	struct CalibrationScan
	{
		Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
		std::vector<Eigen::Matrix3d> R;
		std::vector<Eigen::Vector3d> t;
		int width = 1024;
		int height = 768;

		int frames() const { return int(R.size()); }

		Eigen::Matrix<double, 3, 4> camera(int i) const
		{
			Eigen::Matrix<double, 3, 4> Rt;
			Rt << R[size_t(i)], t[size_t(i)];
			return K * Rt;
		}

		Eigen::Vector2d project(int i, const Eigen::Vector3d& X) const { return (K * (R[size_t(i)] * X + t[size_t(i)])).hnormalized(); }

		/// Exact image points of every bead in every frame (all beads visible).
		std::vector<std::vector<Eigen::Vector2d>> imagePoints(const std::vector<Eigen::Vector3d>& beads) const
		{
			std::vector<std::vector<Eigen::Vector2d>> x(R.size());
			for (int i = 0; i < frames(); ++i)
				for (const Eigen::Vector3d& X : beads)
					x[size_t(i)].push_back(project(i, X));
			return x;
		}
	};

	/// A source circling the z axis at `sourceCentre` mm, `frames` frames over a full turn, the
	/// detector `sourceDetector` mm from the source with square pixels of `pixel` mm, image rows
	/// running down along -z; principal point slightly off the image centre, and a small tilt
	/// that changes from frame to frame so that no two frames share a rotation axis.
	inline CalibrationScan circularScan(int frames = 36, double sourceCentre = 700.0, double sourceDetector = 1200.0, double pixel = 0.4)
	{
		CalibrationScan scan;
		const double f = sourceDetector / pixel;
		scan.K << f, 0.0, 515.25, 0.0, f, 380.5, 0.0, 0.0, 1.0;
		for (int i = 0; i < frames; ++i)
		{
			const double angle = 2.0 * M_PI * i / frames;
			const Eigen::Vector3d centre = sourceCentre * Eigen::Vector3d(std::cos(angle), std::sin(angle), 0.02 * std::sin(3.0 * angle));
			const Eigen::Vector3d z = -centre.normalized();
			const Eigen::Vector3d y = (-Eigen::Vector3d::UnitZ() - (-Eigen::Vector3d::UnitZ()).dot(z) * z).normalized();
			const Eigen::Vector3d x = y.cross(z);
			Eigen::Matrix3d R;
			R.row(0) = x.transpose();
			R.row(1) = y.transpose();
			R.row(2) = z.transpose();
			// A small roll about the viewing axis.
			R = Eigen::AngleAxisd(0.01 * std::cos(angle), Eigen::Vector3d::UnitZ()).toRotationMatrix() * R;
			scan.R.push_back(R);
			scan.t.push_back(-R * centre);
		}
		return scan;
	}

	/// The default bead helix (10 beads, 120 mm, 5 mm, 12.5 degrees), computed here from its
	/// definition: bead i at angle i * 12.5 degrees and height 22.5 - 5 i, the whole turned about z
	/// so that the last bead lies on -y.
	inline std::vector<Eigen::Vector3d> defaultHelix(int n = 10, double diameter = 120.0, double dh = 5.0, double da = 12.5)
	{
		std::vector<Eigen::Vector3d> beads;
		const double r = diameter / 2.0;
		const double lastAngle = (n - 1) * da / 180.0 * M_PI;
		const double turn = -M_PI / 2.0 - lastAngle;
		for (int i = 0; i < n; ++i)
		{
			const double a = i * da / 180.0 * M_PI + turn;
			beads.emplace_back(r * std::cos(a), r * std::sin(a), 0.5 * dh * (n - 1) - i * dh);
		}
		return beads;
	}

	inline double relativeDifference(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) { return (a - b).norm() / std::max(1e-300, b.norm()); }
}
