// The calibration run and the host's compute on exact correspondences of a known device, the
// parallel bead detection, and the cylinder fit.
#include "calibration/ConeBeamCalibration.h"
#include "data/ConeBeamMetadata.h"
#include "host/core/AtomicFile.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/Progress.h"
#include "tests/calibration/DeviceScan.h"
#include "tests/calibration_tracking/BeadImages.h"

#include <gtest/gtest.h>

#include <omp.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdio>
#include <numbers>

namespace Kestrion::CT
{
	namespace
	{
		using CalibrationFixture::deviceScan;

		/// The largest pixel distance, over frames and beads, between the true camera's image of a
		/// phantom bead and the result's image of the same calibrated bead. The alignment to the
		/// phantom estimates its similarity in single precision, so results agree to about 1e-5 px.
		double largestProjectionError(const CalibrationFixture::DeviceScan& scan)
		{
			const ConeBeamCalibration& c = *scan.calibration;
			double largest = 0.0;
			for (int i = 0; i < scan.device.numFrames; ++i)
				for (size_t k = 0; k < c.phantomPoints.size(); ++k)
				{
					const Eigen::Vector2d truth = (scan.camera(i) * c.phantomPoints[k].homogeneous()).hnormalized();
					const Eigen::Vector3d& X = c.calibratedPoints[k];
					const Eigen::Vector2d result = (c.K * (c.rotations[size_t(i)] * X + c.translations[size_t(i)])).hnormalized();
					largest = std::max(largest, (truth - result).norm());
				}
			return largest;
		}

		/// Cancels its progress once a task has advanced `after` steps.
		class CancellingProgress : public Progress
		{
		public:
			explicit CancellingProgress(int after)
				: m_after(after)
			{
			}

		protected:
			void taskAdvanced(const Task& task) override
			{
				if (task.currentStep() >= m_after)
					cancel();
			}

		private:
			int m_after;
		};
	}

	TEST(CalibrationRun, RecoversTheTrueCamerasFromExactPoints)
	{
		auto scan = deviceScan();
		ConeBeamCalibration& c = *scan.calibration;
		// The start comes from the points alone.
		c.rotations.clear();
		c.translations.clear();
		c.K.setIdentity();
		Log::Capture log(0);
		ASSERT_TRUE(c.run(nullptr));
		EXPECT_LT(c.meanReprojectionError, 1e-6);
		EXPECT_LT(largestProjectionError(scan), 1e-4);
		ASSERT_EQ(c.reprojectionErrors.size(), 2u);
		// Aligned to the phantom, the beads are the phantom's.
		for (size_t k = 0; k < c.phantomPoints.size(); ++k)
			EXPECT_LT((c.calibratedPoints[k] - c.phantomPoints[k]).norm(), 1e-3);
		// With verbosity 0 the run reports its two errors and nothing else.
		const auto lines = log.entries("CT.Calibration");
		ASSERT_EQ(lines.size(), 2u);
		EXPECT_TRUE(lines[0].message.starts_with("Initial reprojection error: ")) << lines[0].message;
		EXPECT_TRUE(lines[1].message.starts_with("Optimized reprojection error: ")) << lines[1].message;
		// The set carries the result: each frame's OpenGL matrices are its camera.
		const ConeBeamGeometry& g = ConeBeamMetadata::get(*scan.set)->geometry();
		ASSERT_EQ(g.projectionMatrices.size(), size_t(scan.device.numFrames));
		const Eigen::Matrix<double, 3, 4> P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(g.matrix(5, 4), scan.width, scan.height);
		for (const Eigen::Vector3d& X : c.phantomPoints)
			EXPECT_LT(((P * X.homogeneous()).hnormalized() - (scan.camera(5) * X.homogeneous()).hnormalized()).norm(), 1e-4);
	}

	TEST(CalibrationRun, Cases)
	{
		// A track equal to the bead count: refused before any pose, silently at verbosity 0.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.rotations.clear();
			c.translations.clear();
			c.framePoints[3].push_back({10.0, 10.0, 4.0, 10});
			Log::Capture log(0);
			EXPECT_FALSE(c.run(nullptr));
			EXPECT_TRUE(c.rotations.empty());
			EXPECT_TRUE(c.reprojectionErrors.empty());
			EXPECT_TRUE(log.entries("CT.Calibration").empty());
			EXPECT_TRUE(ConeBeamMetadata::get(*scan.set)->geometry().projectionMatrices.empty());
		}
		// Points that would break the pairing of observations and beads are refused with a reason.
		const std::pair<const char*, std::function<void(ConeBeamCalibration&)>> refusals[] = {
			{"a negative track", [](ConeBeamCalibration& c) { c.framePoints[2][0].track = -1; }},
			{"two points of one bead", [](ConeBeamCalibration& c) { c.framePoints[2].push_back(c.framePoints[2][0]); }},
			{"a point list missing", [](ConeBeamCalibration& c) { c.framePoints.pop_back(); }},
			{"a position that is no number", [](ConeBeamCalibration& c) { c.framePoints[1][1].x = NAN; }},
			// Two beads per frame give no frame a pose to start from.
			{"no initial pose", [](ConeBeamCalibration& c) {
				 c.rotations.clear();
				 for (auto& frame : c.framePoints)
					 frame.resize(2);
			 }},
		};
		for (const auto& [name, spoil] : refusals)
		{
			SCOPED_TRACE(name);
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			spoil(c);
			Log::Capture log(0);
			EXPECT_FALSE(c.run(nullptr));
			EXPECT_TRUE(log.contains("Cannot run calibration: "));
			EXPECT_TRUE(c.reprojectionErrors.empty());
		}
		// Both device switches on: only the optimisation runs (three errors, not six), and the
		// frames are the device model's.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.optimizeDeviceParametersEnabled = true;
			c.fitDeviceParameters = true;
			c.optimizePoints = false;
			ASSERT_TRUE(c.run(nullptr));
			EXPECT_EQ(c.reprojectionErrors.size(), 5u);
			EXPECT_LT(largestProjectionError(scan), 1e-4);
		}
		// A selection of 13 entries selects all 14; a selection of none makes the fit fail and
		// leaves the set's geometry as it was, with the bundle adjustment's result kept.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.fitDeviceParameters = true;
			c.useDeviceParameterMask = true;
			c.deviceParameterMask.assign(13, false);
			ASSERT_TRUE(c.run(nullptr));
			EXPECT_NEAR(c.deviceParameters.detRotation, 1.0, 1e-3);
			EXPECT_NEAR(c.deviceParameters.detShearX, 2.0, 1e-3);
		}
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.fitDeviceParameters = true;
			c.useDeviceParameterMask = true;
			c.deviceParameterMask.assign(14, false);
			Log::Capture log(0);
			EXPECT_FALSE(c.run(nullptr));
			EXPECT_EQ(log.count("Device parameter fitting failed"), 1u);
			EXPECT_TRUE(ConeBeamMetadata::get(*scan.set)->geometry().projectionMatrices.empty());
			EXPECT_LT(largestProjectionError(scan), 1e-4);
		}
	}

	TEST(CalibrationCompute, StatusFollowsTheOutcome)
	{
		// Beads 0 to 8 only: nine tracks for ten beads.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			for (auto& frame : c.framePoints)
				frame.erase(std::remove_if(frame.begin(), frame.end(), [](const auto& p) { return p.track == 9; }), frame.end());
			Log::Capture log(0);
			c.compute();
			EXPECT_EQ(c.status(), Algorithm::Unusable);
			EXPECT_TRUE(log.contains("Cannot run calibration. Number of tracks ( 9) and beads (10) does not match. Beads were not found in the frames"));
			EXPECT_TRUE(ConeBeamMetadata::get(*scan.set)->geometry().projectionMatrices.empty());
		}
		// A negative track counts as no bead, and is refused as unusable, not run.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.framePoints[4][0].track = -3;
			c.compute();
			EXPECT_EQ(c.status(), Algorithm::Unusable);
		}
		// A failed device step is a failure.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.fitDeviceParameters = true;
			c.useDeviceParameterMask = true;
			c.deviceParameterMask.assign(14, false);
			c.compute();
			EXPECT_EQ(c.status(), Algorithm::Error);
		}
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.compute();
			EXPECT_EQ(c.status(), Algorithm::Success);
			EXPECT_EQ(ConeBeamMetadata::get(*scan.set)->geometry().projectionMatrices.size(), size_t(scan.device.numFrames));
		}
	}

	// A points file given in the configuration takes the place of the points held (or detected):
	// exact points from the file give the true cameras where disturbed ones do not; a file that
	// cannot be used stops the run instead of a detection in its place.
	TEST(CalibrationCompute, PointsFileOfTheConfigurationIsUsed)
	{
		const std::string exact = testing::TempDir() + "/exact-points.txt";
		{
			auto scan = deviceScan();
			ASSERT_TRUE(scan.calibration->saveImagePoints(exact));
		}
		auto disturbed = [] {
			auto scan = deviceScan();
			// Half a pixel off, a different way in every frame and bead.
			for (size_t f = 0; f < scan.calibration->framePoints.size(); ++f)
				for (size_t k = 0; k < scan.calibration->framePoints[f].size(); ++k)
				{
					scan.calibration->framePoints[f][k].x += 0.5 * std::sin(double(3 * f + 7 * k));
					scan.calibration->framePoints[f][k].y += 0.5 * std::cos(double(5 * f + 2 * k));
				}
			return scan;
		};
		{
			auto scan = disturbed();
			scan.calibration->compute();
			ASSERT_EQ(scan.calibration->status(), Algorithm::Success);
			EXPECT_GT(scan.calibration->meanReprojectionError, 0.05);
		}
		{
			auto scan = disturbed();
			Properties p;
			p.setParam("pointsFile", exact);
			scan.calibration->configure(&p);
			scan.calibration->compute();
			ASSERT_EQ(scan.calibration->status(), Algorithm::Success);
			// The file holds six significant digits of each coordinate: a ten-thousandth of a pixel.
			EXPECT_LT(scan.calibration->meanReprojectionError, 1e-3);
			EXPECT_LT(largestProjectionError(scan), 2e-3);
			Properties written;
			scan.calibration->configuration(&written);
			std::string name;
			EXPECT_TRUE(written.param("pointsFile", name));
			EXPECT_EQ(name, exact);
		}
		const std::string empty = testing::TempDir() + "/no-points.txt";
		ASSERT_TRUE(writeFileAtomically(empty, "2\n0\n0\n"));
		struct Case
		{
			std::string file, reason;
		};
		for (const Case& c : {Case{testing::TempDir() + "/missing-points.txt", "No such file"}, Case{empty, "holds no points"}})
		{
			auto scan = disturbed();
			Properties p;
			p.setParam("pointsFile", c.file);
			scan.calibration->configure(&p);
			Log::Capture log(0);
			scan.calibration->compute();
			EXPECT_EQ(scan.calibration->status(), Algorithm::Unusable) << c.file;
			EXPECT_TRUE(log.contains("Cannot run calibration: pointsFile = " + c.file + ": " + c.reason)) << c.file;
			EXPECT_TRUE(ConeBeamMetadata::get(*scan.set)->geometry().projectionMatrices.empty());
		}
		std::remove(exact.c_str());
		std::remove(empty.c_str());
	}

	// Detection over all frames in parallel: the same points on one thread and on eight, and a
	// cancelled detection keeps what it found.
	TEST(CalibrationDetection, ThreadsAndCancellation)
	{
		const int frames = 16;
		auto set = Utils::makeConeBeamData();
		for (int i = 0; i < frames; ++i)
		{
			std::vector<TrackingTest::Disc> discs;
			for (int k = 0; k < 3; ++k)
				discs.push_back({Eigen::Vector2d(30.0 + 30.0 * k + 0.37 * i, 40.0 + 8.0 * k - 0.21 * i), 5.0 + 0.3 * k});
			set->add(TrackingTest::drawBeads(128, 96, discs, 600.0, [](int x, int y) { return 3000.0 + 2.0 * x - y; }));
		}
		Utils::getConeBeamMetadata(*set)->p_i0.setValue(1000.0);

		const int previous = omp_get_max_threads();
		auto detect = [&](int threads) {
			omp_set_num_threads(threads);
			ConeBeamCalibration c(set.get());
			EXPECT_TRUE(c.extractPoints(-5));
			return c.framePoints;
		};
		const auto one = detect(1);
		const auto eight = detect(8);
		omp_set_num_threads(previous);
		ASSERT_EQ(one.size(), size_t(frames));
		ASSERT_EQ(eight.size(), one.size());
		for (int i = 0; i < frames; ++i)
		{
			ASSERT_EQ(one[size_t(i)].size(), 3u) << i;
			ASSERT_EQ(eight[size_t(i)].size(), 3u) << i;
			for (size_t k = 0; k < 3; ++k)
			{
				EXPECT_EQ(one[size_t(i)][k].x, eight[size_t(i)][k].x);
				EXPECT_EQ(one[size_t(i)][k].y, eight[size_t(i)][k].y);
				EXPECT_EQ(one[size_t(i)][k].size, eight[size_t(i)][k].size);
				EXPECT_EQ(one[size_t(i)][k].track, eight[size_t(i)][k].track);
			}
		}

		EXPECT_FALSE(ConeBeamCalibration(nullptr).extractPoints(-1));
		{
			ConeBeamCalibration c(set.get());
			EXPECT_FALSE(c.extractPoints(frames));
			EXPECT_TRUE(c.extractPoints(frames - 1));
			EXPECT_EQ(c.framePoints[size_t(frames - 1)].size(), 3u);
		}

		// Cancelled after the first frame on one thread: that frame keeps its points.
		omp_set_num_threads(1);
		CancellingProgress progress(1);
		ConeBeamCalibration c(set.get());
		c.setProgress(&progress);
		Log::Capture log(0);
		c.compute();
		omp_set_num_threads(previous);
		EXPECT_EQ(c.status(), Algorithm::Cancelled);
		ASSERT_EQ(c.framePoints.size(), size_t(frames));
		ASSERT_EQ(c.framePoints[0].size(), 3u);
		EXPECT_EQ(c.framePoints[0][0].x, one[0][0].x);
		EXPECT_TRUE(c.framePoints[1].empty());
		EXPECT_TRUE(ConeBeamMetadata::get(*set)->geometry().projectionMatrices.empty());
	}

	TEST(CylinderFit, FindsTheCylinderBetweenTwoBeads)
	{
		const int n = 128;
		TypedImage<std::uint16_t> volume(n, n, n);
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
					volume.at(x, y, z) = std::hypot(x - 0.5 * (n - 1) - 3.0, y - 0.5 * (n - 1) + 2.0) < 50.0 ? 1000 : 0;
		ConeBeamCalibration c(nullptr);
		c.phantomPoints = {Eigen::Vector3d(0.0, 0.0, -10.0), Eigen::Vector3d(0.0, 0.0, 10.0)};
		c.calibratedPoints = c.phantomPoints;
		c.verbosity = 1;
		double radius = 0.0, residual = -1.0;
		Eigen::Vector3d centre = Eigen::Vector3d::Constant(NAN);
		Eigen::Matrix3d rotation = Eigen::Matrix3d::Zero();
		{
			Log::Capture log(0);
			c.fitCylinder(&volume, &radius, &centre, &rotation, &residual);
			EXPECT_EQ(log.entries("CT.Calibration").size(), 4u);
			EXPECT_TRUE(log.contains("Circle on slice 63:\n\tRadius: "));
		}
		EXPECT_NEAR(radius, 50.0, 0.5);
		EXPECT_NEAR(centre.x(), 3.0, 0.5);
		EXPECT_NEAR(centre.y(), -2.0, 0.5);
		EXPECT_GT(std::abs(rotation.col(2).z()), std::cos(std::numbers::pi / 180.0));
		EXPECT_GE(residual, 0.0);

		// Beads above the volume: no slice, nothing read outside it, and the outputs say no fit.
		c.calibratedPoints = {Eigen::Vector3d(0.0, 0.0, 500.0), Eigen::Vector3d(0.0, 0.0, 520.0)};
		c.fitCylinder(&volume, &radius, nullptr, nullptr, nullptr);
		EXPECT_EQ(radius, 0.0);
		// Null outputs are allowed.
		c.calibratedPoints = c.phantomPoints;
		c.fitCylinder(&volume, nullptr, nullptr, nullptr, nullptr);
	}
}

namespace Kestrion::CT
{
	// The pixel size comes from frames that carry their spacing, unless the configuration gives
	// one; a pixel size that puts the detector in front of the beads is warned about.
	TEST(CalibrationRun, PixelSizeOfTheFramesAndImpossibleDistances)
	{
		struct Case
		{
			const char* name;
			Eigen::Vector3d spacing;
			bool metric;
			double pixelSize;
		};
		const ConeBeamCalibration defaults(nullptr);
		for (const Case& c : {Case{"0.45 mm pixels", {0.45, 0.45, 1.0}, false, 0.45}, Case{"metric 1 mm pixels", {1.0, 1.0, 1.0}, true, 1.0},
			     Case{"no spacing", {1.0, 1.0, 1.0}, false, defaults.pixelSize}})
		{
			auto set = Utils::makeConeBeamData();
			auto frame = std::make_unique<TypedImage<float>>(16, 12);
			ImageDescriptor d = frame->descriptor();
			d.spacing = c.spacing;
			d.isMetric = c.metric;
			frame->setDescriptorKeepingLayout(d);
			set->add(std::move(frame));
			ConeBeamCalibration calibration(set.get());
			EXPECT_EQ(calibration.pixelSize, c.pixelSize) << c.name;
			Properties p;
			p.setParam("pixelSize", 0.3);
			calibration.configure(&p);
			EXPECT_EQ(calibration.pixelSize, 0.3) << c.name;
		}

		for (const double pixelSize : {1.0, 0.24})
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.pixelSize = pixelSize;
			Log::Capture log(0);
			ASSERT_TRUE(c.run(nullptr));
			const auto warnings = log.entries("CT.Calibration", Log::Warning);
			// The device's 1 mm pixels put the detector 1200 mm from the source, beyond the beads
			// at about 700 mm; 0.24 mm pixels would put it at 288 mm.
			if (pixelSize == 1.0)
				EXPECT_TRUE(warnings.empty());
			else
			{
				ASSERT_EQ(warnings.size(), 1u);
				EXPECT_TRUE(warnings[0].message.starts_with("The calibration's distances are impossible: the source-detector distance (288")) << warnings[0].message;
			}
		}
	}
}

namespace Kestrion::CT
{
	// A device fit that moves the result into the device's frame says so: the matrices then
	// project the calibrated beads (X.txt), and the phantom's beads no longer.
	TEST(CalibrationRun, DeviceFrameOfAFitIsAnnounced)
	{
		auto scan = deviceScan();
		ConeBeamCalibration& c = *scan.calibration;
		c.fitDeviceParameters = true;
		Log::Capture log(0);
		ASSERT_TRUE(c.run(nullptr));
		const auto warnings = log.entries("CT.Calibration", Log::Warning);
		ASSERT_EQ(warnings.size(), 1u);
		EXPECT_TRUE(warnings[0].message.starts_with("The result is expressed in the device's frame")) << warnings[0].message;
		double calibrated = 0.0, phantom = 0.0;
		for (size_t i = 0; i < c.rotations.size(); ++i)
			for (const auto& p : c.framePoints[i])
			{
				auto image = [&](const Eigen::Vector3d& X) { return (c.K * (c.rotations[i] * X + c.translations[i])).hnormalized(); };
				calibrated = std::max(calibrated, (image(c.calibratedPoints[size_t(p.track)]) - Eigen::Vector2d(p.x, p.y)).norm());
				phantom = std::max(phantom, (image(c.phantomPoints[size_t(p.track)]) - Eigen::Vector2d(p.x, p.y)).norm());
			}
		EXPECT_LT(calibrated, 1e-3);
		EXPECT_GT(phantom, 1.0);
	}
}

namespace Kestrion::CT
{
	// Frames that yield no bead are named once, with the settings that decide it.
	TEST(CalibrationDetection, FramesWithoutBeadsAreNamed)
	{
		auto set = Utils::makeConeBeamData();
		for (int i = 0; i < 4; ++i)
		{
			std::vector<TrackingTest::Disc> discs;
			if (i != 0 && i != 2)
				discs.push_back({Eigen::Vector2d(40.0 + i, 30.0), 5.0});
			set->add(TrackingTest::drawBeads(96, 64, discs, 600.0, [](int x, int y) { return 3000.0 + 2.0 * x - y; }));
		}
		Utils::getConeBeamMetadata(*set)->p_i0.setValue(1000.0);
		ConeBeamCalibration c(set.get());
		Log::Capture log(0);
		EXPECT_TRUE(c.extractPoints(-1));
		const auto warnings = log.entries("CT.Calibration", Log::Warning);
		ASSERT_EQ(warnings.size(), 1u);
		EXPECT_TRUE(warnings[0].message.starts_with("No bead found in 2 of 4 frames (the first is frame 0): ")) << warnings[0].message;
		EXPECT_NE(warnings[0].message.find("pointExtractionPointContrast (0.01)"), std::string::npos) << warnings[0].message;
		EXPECT_TRUE(c.noBeadMessage(1).empty());
		EXPECT_TRUE(c.noBeadMessage(2).starts_with("No bead found in frame 2: "));
	}
}
