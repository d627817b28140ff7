#include "calibration/ConeBeamCalibration.h"

#include "host/core/LogCapture.h"
#include "host/lib/Geometry.h"
#include "host/lib/ProjectiveGeometry.h"
#include "tests/calibration/CalibrationScan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace Kestrion::CT
{
	namespace
	{
		using CalibrationFixture::CalibrationScan;
		using CalibrationFixture::relativeDifference;

		Eigen::MatrixXd centralDifferences(const Eigen::VectorXd& p, const ConeBeamCalibration::RefinementData& data)
		{
			const Eigen::Index m = Eigen::Index(2 * data.X.size());
			Eigen::MatrixXd J(m, 6);
			Eigen::VectorXd plus(m);
			Eigen::VectorXd minus(m);
			const double h = 1e-6;
			for (int k = 0; k < 6; ++k)
			{
				Eigen::VectorXd q = p;
				q(k) += h;
				ConeBeamCalibration::computeEpsRefinement(q, data, plus);
				q(k) = p(k) - h;
				ConeBeamCalibration::computeEpsRefinement(q, data, minus);
				J.col(k) = (plus - minus) / (2.0 * h);
			}
			return J;
		}

		// The calibration's view of a scan: frame i sees the beads listed in visibleBeads[i].
		struct ScanInput
		{
			ConeBeamCalibration::Visibility visible;
			std::vector<std::vector<Eigen::Vector2d>> x;
		};

		ScanInput observe(const std::vector<Eigen::Matrix<double, 3, 4>>& cameras, const std::vector<Eigen::Vector3d>& beads, const std::vector<std::vector<int>>& visibleBeads)
		{
			ScanInput in;
			in.visible = ConeBeamCalibration::Visibility::Zero(Eigen::Index(cameras.size()), Eigen::Index(beads.size()));
			in.x.resize(cameras.size());
			for (size_t i = 0; i < cameras.size(); ++i)
			{
				std::vector<int> seen = visibleBeads.empty() ? std::vector<int>() : visibleBeads[i];
				if (visibleBeads.empty())
					for (int k = 0; k < int(beads.size()); ++k)
						seen.push_back(k);
				std::sort(seen.begin(), seen.end());
				for (int k : seen)
				{
					in.visible(Eigen::Index(i), k) = 1;
					in.x[i].push_back((cameras[i] * beads[size_t(k)].homogeneous()).hnormalized());
				}
			}
			return in;
		}

		std::vector<Eigen::Matrix<double, 3, 4>> camerasOf(const CalibrationScan& scan, int frames)
		{
			std::vector<Eigen::Matrix<double, 3, 4>> cameras;
			for (int i = 0; i < frames; ++i)
				cameras.push_back(scan.camera(i));
			return cameras;
		}

		std::vector<int> firstBeads(int n)
		{
			std::vector<int> v;
			for (int k = 0; k < n; ++k)
				v.push_back(k);
			return v;
		}

		// Compares two cameras up to scale and sign.
		double cameraDifference(Eigen::Matrix<double, 3, 4> a, Eigen::Matrix<double, 3, 4> b)
		{
			a /= a.norm();
			b /= b.norm();
			return std::min((a - b).norm(), (a + b).norm());
		}
	}

	TEST(PoseRefinement, AnalyticJacobianEqualsCentralDifferences)
	{
		const CalibrationScan scan = CalibrationFixture::circularScan();
		ConeBeamCalibration::RefinementData data;
		data.X = CalibrationFixture::defaultHelix();
		data.K = scan.K;
		data.x.assign(data.X.size(), Eigen::Vector2d::Zero());
		Eigen::Matrix3d skewed = scan.K;
		skewed(0, 1) = 35.0;

		std::mt19937 random(7);
		std::uniform_real_distribution<double> angle(-M_PI, M_PI);
		struct Case
		{
			const char* name;
			Eigen::Vector3d w;
			Eigen::Matrix3d K;
		};
		std::vector<Case> cases = {{"identity", Eigen::Vector3d::Zero(), scan.K}, {"identity, skewed K", Eigen::Vector3d::Zero(), skewed}};
		for (int i = 0; i < 4; ++i)
		{
			const Eigen::Vector3d axis = Eigen::Vector3d(angle(random), angle(random), angle(random)).normalized();
			cases.push_back({"random", axis * std::abs(angle(random)), i % 2 ? skewed : scan.K});
		}
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			data.K = c.K;
			// A camera 700 mm in front of the beads, whatever the rotation.
			Eigen::VectorXd p(6);
			p << c.w, 3.0, -4.0, 700.0;
			Eigen::MatrixXd J(Eigen::Index(2 * data.X.size()), 6);
			ConeBeamCalibration::computeJRefinement(p, data, J);
			const Eigen::MatrixXd numeric = centralDifferences(p, data);
			for (int k = 0; k < 6; ++k)
				EXPECT_LT(relativeDifference(J.col(k), numeric.col(k)), 1e-6) << "column " << k;
		}

		// The skew reaches the horizontal residual and the t_y column.
		ConeBeamCalibration::RefinementData plain = data;
		plain.K = scan.K;
		data.K = skewed;
		Eigen::VectorXd p(6);
		p << 0.1, 0.2, 0.3, 3.0, -4.0, 700.0;
		Eigen::VectorXd e1(20), e2(20);
		ConeBeamCalibration::computeEpsRefinement(p, plain, e1);
		ConeBeamCalibration::computeEpsRefinement(p, data, e2);
		EXPECT_NE(e1(0), e2(0));
		EXPECT_EQ(e1(1), e2(1));
		Eigen::MatrixXd J1(20, 6), J2(20, 6);
		ConeBeamCalibration::computeJRefinement(p, plain, J1);
		ConeBeamCalibration::computeJRefinement(p, data, J2);
		EXPECT_EQ(J1(0, 4), 0.0);
		EXPECT_NE(J2(0, 4), 0.0);
	}

	TEST(PoseRefinement, RotationVectorRoundTrip)
	{
		EXPECT_EQ(ConeBeamCalibration::vectorFromRotation(Eigen::Matrix3d::Identity()), Eigen::Vector3d::Zero());
		for (const Eigen::Vector3d& axis : {Eigen::Vector3d(1, 2, 3).normalized(), Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(-1, 0.5, 0).normalized()})
		{
			const Eigen::Matrix3d R = Eigen::AngleAxisd(M_PI, axis).toRotationMatrix();
			const Eigen::Vector3d w = ConeBeamCalibration::vectorFromRotation(R);
			EXPECT_NEAR(w.norm(), M_PI, 1e-12);
			EXPECT_LT((ConeBeamCalibration::rotationFromVector(w) - R).norm(), 1e-12);
		}
		const Eigen::Matrix3d R = Eigen::AngleAxisd(2.5, Eigen::Vector3d(0.3, -0.2, 0.9).normalized()).toRotationMatrix();
		EXPECT_LT((ConeBeamCalibration::rotationFromVector(ConeBeamCalibration::vectorFromRotation(R)) - R).norm(), 1e-13);
	}

	TEST(PoseRefinement, ConvergesToTheTruePoseOnExactData)
	{
		const CalibrationScan scan = CalibrationFixture::circularScan();
		const std::vector<Eigen::Vector3d> beads = CalibrationFixture::defaultHelix();
		const int frame = 5;
		std::vector<Eigen::Vector2d> x;
		for (const Eigen::Vector3d& X : beads)
			x.push_back(scan.project(frame, X));
		ConeBeamCalibration calibration(nullptr);

		Eigen::Matrix3d R = Eigen::AngleAxisd(5.0 / 180.0 * M_PI, Eigen::Vector3d(1, -1, 2).normalized()).toRotationMatrix() * scan.R[frame];
		Eigen::Vector3d t = scan.t[frame] + Eigen::Vector3d(6.0, -8.0, 0.0);
		calibration.refinePose(beads, x, scan.K, R, t);
		EXPECT_LT((R - scan.R[frame]).norm(), 1e-8);
		EXPECT_LT(relativeDifference(t, scan.t[frame]), 1e-8);

		// Three beads suffice; two leave the pose as it is.
		const std::vector<Eigen::Vector3d> three(beads.begin(), beads.begin() + 3);
		const std::vector<Eigen::Vector2d> threeX(x.begin(), x.begin() + 3);
		Eigen::Matrix3d R3 = Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitZ()).toRotationMatrix() * scan.R[frame];
		Eigen::Vector3d t3 = scan.t[frame] + Eigen::Vector3d(1.0, 0.0, 0.0);
		calibration.refinePose(three, threeX, scan.K, R3, t3);
		EXPECT_LT(relativeDifference(t3, scan.t[frame]), 1e-6);
		const Eigen::Matrix3d R2start = R3 * Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitX()).toRotationMatrix();
		Eigen::Matrix3d R2 = R2start;
		Eigen::Vector3d t2 = t3;
		calibration.refinePose({beads[0], beads[1]}, {x[0], x[1]}, scan.K, R2, t2);
		EXPECT_EQ(R2, R2start);
		EXPECT_EQ(t2, t3);
	}

	TEST(ProjectiveGeometryFit, DirectLinearFitAndReprojectionErrors)
	{
		const CalibrationScan scan = CalibrationFixture::circularScan();
		const std::vector<Eigen::Vector3d> beads = CalibrationFixture::defaultHelix();
		for (int i : {0, 7, 20})
		{
			std::vector<Eigen::Vector2d> x;
			for (const Eigen::Vector3d& X : beads)
				x.push_back(scan.project(i, X));
			Eigen::Matrix<double, 3, 4> P;
			ASSERT_TRUE(ProjectiveGeometry::computeProjectionMatrix(beads, x, P));
			EXPECT_LT(cameraDifference(P, scan.camera(i)), 1e-9) << i;
			EXPECT_LT(ProjectiveGeometry::computeReprojectionError(P, beads, x), 1e-8);
			// One point moved by (3, 4) px among ten: the root mean square is 5 / sqrt(10).
			std::vector<Eigen::Vector2d> moved = x;
			moved[3] += Eigen::Vector2d(3.0, 4.0);
			EXPECT_NEAR(ProjectiveGeometry::computeReprojectionError(scan.camera(i), beads, moved), 5.0 / std::sqrt(10.0), 1e-9);
		}
		// Five pairs, or beads on one plane, do not determine a camera.
		std::vector<Eigen::Vector2d> x;
		for (const Eigen::Vector3d& X : beads)
			x.push_back(scan.project(0, X));
		Eigen::Matrix<double, 3, 4> P = Eigen::Matrix<double, 3, 4>::Zero();
		EXPECT_FALSE(ProjectiveGeometry::computeProjectionMatrix({beads.begin(), beads.begin() + 5}, {x.begin(), x.begin() + 5}, P));
		std::vector<Eigen::Vector3d> flat;
		std::vector<Eigen::Vector2d> flatX;
		for (int k = 0; k < 9; ++k)
		{
			flat.emplace_back(20.0 * (k % 3), 20.0 * (k / 3), 0.0);
			flatX.push_back(scan.project(0, flat.back()));
		}
		EXPECT_FALSE(ProjectiveGeometry::computeProjectionMatrix(flat, flatX, P));
		EXPECT_EQ(P, (Eigen::Matrix<double, 3, 4>::Zero()));

		// The plane fit's planarity is the residual norm: four points 1 mm off a plane, two on
		// each side, give 2.
		double planarity = -1.0;
		Eigen::Vector4d plane;
		ASSERT_TRUE(Geometry::fitPlane({{0, 0, 1}, {10, 0, -1}, {0, 10, -1}, {10, 10, 1}}, &plane, &planarity));
		EXPECT_NEAR(planarity, 2.0, 1e-12);
		EXPECT_NEAR(std::abs(plane(2)), 1.0, 1e-12);
		EXPECT_FALSE(Geometry::fitPlane({{0, 0, 1}, {10, 0, -1}}, &plane, &planarity));

		// The sequence form: the same measure over the visible pairs only.
		const std::vector<std::vector<Eigen::Vector2d>> all = scan.imagePoints(beads);
		ProjectiveGeometry::Visibility visible = ProjectiveGeometry::Visibility::Ones(scan.frames(), 10);
		std::vector<std::vector<Eigen::Vector2d>> points = all;
		visible(2, 4) = 0;
		points[2].erase(points[2].begin() + 4);
		points[2][4] += Eigen::Vector2d(3.0, 4.0); // now bead 5 of frame 2
		const double expected = std::sqrt(25.0 / (scan.frames() * 10 - 1));
		EXPECT_NEAR(ProjectiveGeometry::computeReprojectionError(scan.K, scan.R, scan.t, beads, points, visible), expected, 1e-9);
	}

	TEST(InitialPoseEstimation, RecoversIntrinsicsAndPosesOfAnExactScan)
	{
		const CalibrationScan scan = CalibrationFixture::circularScan();
		ConeBeamCalibration calibration(nullptr);
		calibration.frameCount = scan.frames();
		calibration.setPhantom(ConeBeamCalibration::Phantom{});
		const ScanInput in = observe(camerasOf(scan, scan.frames()), calibration.phantomPoints, {});
		Progress progress;
		Progress::Task task(&progress, "Calibrating...", 2 * scan.frames());
		ASSERT_TRUE(calibration.estimateInitialPoses(in.visible, in.x, &task));
		EXPECT_EQ(task.currentStep(), 2 * scan.frames());
		EXPECT_LT(relativeDifference(calibration.K, scan.K), 1e-6);
		ASSERT_EQ(calibration.rotations.size(), size_t(scan.frames()));
		for (int i = 0; i < scan.frames(); ++i)
		{
			EXPECT_LT((calibration.rotations[size_t(i)] - scan.R[size_t(i)]).norm(), 1e-6) << i;
			EXPECT_LT(relativeDifference(calibration.translations[size_t(i)], scan.t[size_t(i)]), 1e-6) << i;
		}
	}

	TEST(InitialPoseEstimation, FrameCases)
	{
		const CalibrationScan scan = CalibrationFixture::circularScan();
		const std::vector<Eigen::Vector3d> helix = CalibrationFixture::defaultHelix();
		// Eight beads on the plane x = 0, which frame 0 faces, and four off it.
		std::vector<Eigen::Vector3d> withPlane;
		for (int k = 0; k < 8; ++k)
			withPlane.emplace_back(0.0, 40.0 * std::cos(k * M_PI / 4), 40.0 * std::sin(k * M_PI / 4));
		for (int k = 0; k < 4; ++k)
			withPlane.emplace_back(55.0 * std::cos(k * M_PI / 2 + 0.3), 55.0 * std::sin(k * M_PI / 2 + 0.3), 30.0 - 20.0 * k);

		struct Case
		{
			const char* name;
			int frames;
			std::vector<Eigen::Vector3d> beads;
			std::vector<std::vector<int>> visible;
			std::vector<double> focalLengths; // per frame; empty: the scan's
			bool centre;
			bool result;
			std::vector<std::string> messages; // expected in this order among the per-frame messages
			Eigen::Vector3d intrinsics;        // f, cx, cy expected; f = 0: the scan's
		};
		// Beads well off any plane, so that every six of them can be fitted.
		std::vector<Eigen::Vector3d> spread;
		for (int k = 0; k < 8; ++k)
			spread.emplace_back(k & 1 ? 40.0 : -40.0, k & 2 ? 40.0 : -40.0, k & 4 ? 30.0 : -30.0);
		const std::vector<int> five = firstBeads(5);
		const std::vector<int> all = firstBeads(10);
		const Case cases[] = {
			{"5 beads skipped, 6 fitted", 2, spread, {five, firstBeads(6)}, {}, false, true,
				{"Skipping frame 0 due to insufficient number of points", "Fixing frame 0"}, {0, 0, 0}},
			{"coplanar beads skipped", 2, withPlane, {firstBeads(8), firstBeads(12)}, {}, false, true,
				{"Skipping frame 0 due to planar point configuration (planarity ", "Fixing frame 0"}, {0, 0, 0}},
			{"only frame 3 of 6", 6, helix, {five, five, five, all, five, five}, {}, false, true,
				{"Skipping frame 0 ", "Skipping frame 1 ", "Skipping frame 2 ", "Skipping frame 4 ", "Skipping frame 5 ", "Fixing frame 4", "Fixing frame 5",
					"Fixing frame 2", "Fixing frame 1", "Fixing frame 0"},
				{0, 0, 0}},
			{"mean focal length", 2, helix, {}, {1000.0, 1010.0}, false, true, {}, {1005.0, 515.25, 380.5}},
			{"principal point at the image centre", 3, helix, {}, {}, true, true, {}, {0.0, 512.0, 384.0}},
			{"no frame accepted", 2, helix, {five, five}, {}, false, false, {"Skipping frame 0 ", "Skipping frame 1 "}, {0, 0, 0}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			CalibrationScan sub = scan;
			sub.R.resize(size_t(c.frames));
			sub.t.resize(size_t(c.frames));
			std::vector<Eigen::Matrix<double, 3, 4>> cameras = camerasOf(sub, c.frames);
			for (size_t i = 0; i < c.focalLengths.size(); ++i)
			{
				Eigen::Matrix3d Ki = scan.K;
				Ki(0, 0) = Ki(1, 1) = c.focalLengths[i];
				Eigen::Matrix<double, 3, 4> Rt;
				Rt << scan.R[i], scan.t[i];
				cameras[i] = Ki * Rt;
			}
			ConeBeamCalibration calibration(nullptr);
			calibration.frameCount = c.frames;
			calibration.verbosity = 1;
			calibration.imageWidth = 1024;
			calibration.imageHeight = 768;
			calibration.principalPointAtImageCenter = c.centre;
			calibration.setPhantomPoints(c.beads, false);
			const ScanInput in = observe(cameras, c.beads, c.visible);

			Log::Capture log(0);
			EXPECT_EQ(calibration.estimateInitialPoses(in.visible, in.x), c.result);
			std::vector<std::string> frameMessages;
			for (const Log::Entry& e : log.entries("CT.Calibration", Log::Info))
				if (e.message.rfind("Skipping", 0) == 0 || e.message.rfind("Fixing", 0) == 0)
					frameMessages.push_back(e.message);
			ASSERT_EQ(frameMessages.size(), c.messages.size());
			for (size_t m = 0; m < c.messages.size(); ++m)
				EXPECT_EQ(frameMessages[m].substr(0, c.messages[m].size()), c.messages[m]);
			if (!c.result)
			{
				EXPECT_TRUE(log.contains("Initial pose estimation failed"));
				continue;
			}
			if (c.intrinsics(0) > 0.0)
			{
				EXPECT_NEAR(calibration.K(0, 0), c.intrinsics(0), 1e-6);
				EXPECT_NEAR(calibration.K(1, 1), c.intrinsics(0), 1e-6);
			}
			if (c.intrinsics(1) > 0.0)
			{
				EXPECT_NEAR(calibration.K(0, 2), c.intrinsics(1), 1e-6);
				EXPECT_NEAR(calibration.K(1, 2), c.intrinsics(2), 1e-6);
			}
			if (c.focalLengths.empty() && !c.centre)
			{
				// Every frame, fitted or filled from a neighbour and refined, ends at its true pose.
				for (int i = 0; i < c.frames; ++i)
				{
					EXPECT_LT((calibration.rotations[size_t(i)] - scan.R[size_t(i)]).norm(), 1e-6) << i;
					EXPECT_LT(relativeDifference(calibration.translations[size_t(i)], scan.t[size_t(i)]), 1e-6) << i;
				}
			}
		}
	}
}

namespace Kestrion::CT
{
	// With verbosity 2 the estimation writes the fitted intrinsics of every accepted frame, column
	// by column, and the chosen cameras into the output folder; without a folder it writes nothing.
	TEST(InitialPoseEstimation, DebugFiles)
	{
		const CalibrationFixture::CalibrationScan scan = CalibrationFixture::circularScan(3);
		std::string pattern = (std::filesystem::temp_directory_path() / "poseDebugXXXXXX").string();
		const std::filesystem::path folder = mkdtemp(pattern.data());
		ConeBeamCalibration calibration(nullptr);
		calibration.frameCount = 3;
		calibration.verbosity = 2;
		calibration.outputFolder = folder.string();
		calibration.setPhantom(ConeBeamCalibration::Phantom{});
		const ScanInput in = observe(camerasOf(scan, 3), calibration.phantomPoints, {});
		ASSERT_TRUE(calibration.estimateInitialPoses(in.visible, in.x));
		std::ifstream kinit(folder / "Kinit.txt");
		int lines = 0;
		for (std::string line; std::getline(kinit, line); ++lines)
		{
			std::istringstream values(line);
			std::vector<double> v{std::istream_iterator<double>(values), std::istream_iterator<double>()};
			ASSERT_EQ(v.size(), 9u);
			EXPECT_NEAR(v[0], scan.K(0, 0), 1e-2); // K(0, 0), 6 significant digits
			EXPECT_NEAR(v[6], scan.K(0, 2), 1e-3); // K(0, 2) comes seventh
		}
		EXPECT_EQ(lines, 3);
		EXPECT_TRUE(std::filesystem::exists(folder / "P_out.txt"));
		std::filesystem::remove_all(folder);
	}
}
