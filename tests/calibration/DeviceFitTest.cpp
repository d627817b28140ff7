// The device-model fit, the alignment of a result to the phantom and its transformation between
// object frames, on exact correspondences of a known device.
#include "calibration/ConeBeamCalibration.h"
#include "host/core/LogCapture.h"
#include "host/lib/Pose.h"
#include "tests/calibration/DeviceScan.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <numbers>

namespace Kestrion::CT
{
	namespace
	{
		using CalibrationFixture::deviceScan;

		std::vector<bool> fullMask(size_t beads, bool device = true, bool points = false)
		{
			std::vector<bool> mask(ConeBeamCalibration::numDeviceParameters + 3 * beads, points);
			std::fill(mask.begin(), mask.begin() + ConeBeamCalibration::numDeviceParameters, device);
			return mask;
		}

		/// Every bead's pixel in every frame under the calibration's current K, R_i, t_i.
		std::vector<std::vector<Eigen::Vector2d>> projections(const ConeBeamCalibration& c)
		{
			std::vector<std::vector<Eigen::Vector2d>> x;
			for (size_t i = 0; i < c.rotations.size(); ++i)
			{
				x.emplace_back();
				for (const Eigen::Vector3d& X : c.calibratedPoints)
					x.back().push_back((c.K * (c.rotations[i] * X + c.translations[i])).hnormalized());
			}
			return x;
		}

		double largestDifference(const std::vector<std::vector<Eigen::Vector2d>>& a, const std::vector<std::vector<Eigen::Vector2d>>& b)
		{
			double largest = a.size() == b.size() ? 0.0 : INFINITY;
			for (size_t i = 0; i < a.size() && i < b.size(); ++i)
				for (size_t k = 0; k < a[i].size() && k < b[i].size(); ++k)
					largest = std::max(largest, (a[i][k] - b[i][k]).norm());
			return largest;
		}

		// The fields a device fit may move (bits 0 to 13), by name for the messages.
		const std::pair<const char*, double Vision::DeviceParameters::*> kFields[] = {{"sourceDetDistance", &Vision::DeviceParameters::sourceDetDistance},
			{"angleTilt", &Vision::DeviceParameters::angleTilt}, {"angleRange", &Vision::DeviceParameters::angleRange},
			{"detOffsetX", &Vision::DeviceParameters::detOffsetX}, {"detRotation", &Vision::DeviceParameters::detRotation},
			{"detShearX", &Vision::DeviceParameters::detShearX}, {"detShearY", &Vision::DeviceParameters::detShearY},
			{"sourcePatDistance", &Vision::DeviceParameters::sourcePatDistance}, {"angleStart", &Vision::DeviceParameters::angleStart},
			{"reconOffsetX", &Vision::DeviceParameters::reconOffsetX}, {"reconOffsetY", &Vision::DeviceParameters::reconOffsetY},
			{"reconOffsetZ", &Vision::DeviceParameters::reconOffsetZ}, {"reconRotX", &Vision::DeviceParameters::reconRotX},
			{"reconRotY", &Vision::DeviceParameters::reconRotY}};
	}

	TEST(DeviceParameterFit, RecoversEveryParameterFromExactCorrespondences)
	{
		auto scan = deviceScan();
		ConeBeamCalibration& c = *scan.calibration;
		c.alignMatricesToDeviceParameters = false;
		ASSERT_TRUE(c.optimizeDeviceParameters(fullMask(c.calibratedPoints.size()), true, true));
		// The model's tilt moves the eye up by spd tan(tilt) and the image by sdd tan(tilt): the
		// same as a phantom offset along the axis and a vertical shear. Those three are recovered
		// as the combinations the images determine; every other parameter as it is.
		const Vision::DeviceParameters& d = c.deviceParameters;
		for (const auto& [name, field] : kFields)
			if (std::string_view(name) != "angleTilt" && std::string_view(name) != "detShearY" && std::string_view(name) != "reconOffsetZ")
			{
				EXPECT_NEAR(d.*field, scan.device.*field, 1e-4) << name;
			}
		auto tangent = [](double degrees) { return std::tan(degrees * std::numbers::pi / 180.0); };
		EXPECT_NEAR(d.detShearY + d.sourceDetDistance * tangent(d.angleTilt), scan.device.detShearY + 1200.0 * tangent(3.0), 1e-4);
		EXPECT_NEAR(d.reconOffsetZ + d.sourcePatDistance * tangent(d.angleTilt), scan.device.reconOffsetZ + 700.0 * tangent(3.0), 1e-4);
		ASSERT_EQ(c.reprojectionErrors.size(), 3u);
		EXPECT_LT(c.reprojectionErrors.back(), 1e-6);
		EXPECT_EQ(d.reconSize, 180.0);
		// The trajectory circle of the start: the sources, 700 mm from the axis and 5 mm aside.
		EXPECT_NEAR(c.trajectoryRadius, std::hypot(700.0, 5.0), 1e-6);

		// Without a tilt to trade, every selected parameter comes back.
		Vision::DeviceParameters untilted = CalibrationFixture::trueDevice();
		untilted.angleTilt = 0.0;
		untilted.reconOffsetZ = 4.0;
		auto plain = deviceScan(untilted);
		ConeBeamCalibration& p = *plain.calibration;
		p.alignMatricesToDeviceParameters = false;
		std::vector<bool> mask = fullMask(p.calibratedPoints.size());
		mask[1] = false;
		ASSERT_TRUE(p.optimizeDeviceParameters(mask, true, true));
		for (const auto& [name, field] : kFields)
			EXPECT_NEAR(p.deviceParameters.*field, untilted.*field, 1e-4) << name;
		EXPECT_LT(p.reprojectionErrors.back(), 1e-6);
	}

	TEST(DeviceParameterFit, AlignmentMakesThePhantomPoseTheIdentityAndKeepsEveryProjection)
	{
		auto scan = deviceScan();
		ConeBeamCalibration& c = *scan.calibration;
		const auto before = projections(c);
		ASSERT_TRUE(c.optimizeDeviceParameters(fullMask(c.calibratedPoints.size()), true, true));
		EXPECT_LT(largestDifference(projections(c), before), 1e-9);
		for (const auto& [name, field] : kFields)
		{
			if (std::string_view(name).starts_with("recon") || std::string_view(name) == "angleStart")
			{
				EXPECT_EQ(c.deviceParameters.*field, 0.0) << name;
			}
		}
		// The aligned frames are the fitted device's own matrices with the phantom at the origin.
		const Vision::DeviceParameters identity = c.deviceParameters;
		for (int i = 0; i < identity.numFrames; i += 7)
		{
			Eigen::Matrix<double, 3, 4> P;
			Vision::computeDeviceProjectionMatrices(i, identity, scan.width, scan.height, P);
			for (const Eigen::Vector3d& X : c.calibratedPoints)
				EXPECT_LT(((P * X.homogeneous()).hnormalized() - (c.K * (c.rotations[size_t(i)] * X + c.translations[size_t(i)])).hnormalized()).norm(), 1e-6);
		}
	}

	TEST(DeviceParameterFit, Cases)
	{
		// A wrong mask length: refused before anything, the points not even sorted.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			Log::Capture log(0);
			for (const int extra : {13, 15})
				EXPECT_FALSE(c.optimizeDeviceParameters(std::vector<bool>(3 * c.calibratedPoints.size() + extra, true), true, true));
			EXPECT_EQ(log.count("Invalid paramMask"), 2u);
			EXPECT_EQ(c.framePoints[0].front().track, 9);
			EXPECT_TRUE(c.reprojectionErrors.empty());
		}
		// No bit set: the rigid stage runs, the full stage has nothing to move.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			const Eigen::Matrix3d K = c.K;
			EXPECT_FALSE(c.optimizeDeviceParameters(fullMask(c.calibratedPoints.size(), false), true, true));
			EXPECT_EQ(c.reprojectionErrors.size(), 2u);
			EXPECT_EQ(c.K, K);
			EXPECT_EQ(c.deviceParameters.sourceDetDistance, 0.0);
		}
		// A fixed source distance wins over bit 7.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.fixedSrcPatDist = 690.0;
			ASSERT_TRUE(c.optimizeDeviceParameters(fullMask(c.calibratedPoints.size()), true, false));
			EXPECT_EQ(c.deviceParameters.sourcePatDistance, 690.0);
		}
		// Negative distances enter as given and come back positive.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.deviceParameters = scan.device;
			c.deviceParameters.sourceDetDistance = -1200.0;
			c.deviceParameters.sourcePatDistance = -700.0;
			c.alignMatricesToDeviceParameters = false;
			ASSERT_TRUE(c.optimizeDeviceParameters(fullMask(c.calibratedPoints.size()), false, false));
			EXPECT_NEAR(c.deviceParameters.sourceDetDistance, 1200.0, 1e-4);
			EXPECT_NEAR(c.deviceParameters.sourcePatDistance, 700.0, 1e-4);
		}
		// Without applying to the frames and without alignment the matrices stay bit for bit.
		{
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.alignMatricesToDeviceParameters = false;
			const auto R = c.rotations;
			const auto t = c.translations;
			const Eigen::Matrix3d K = c.K;
			ASSERT_TRUE(c.optimizeDeviceParameters(fullMask(c.calibratedPoints.size()), true, false));
			EXPECT_EQ(c.rotations, R);
			EXPECT_EQ(c.translations, t);
			EXPECT_EQ(c.K, K);
		}
	}

	TEST(ResultAlignment, SimilarityCopyComesBackOntoThePhantom)
	{
		auto scan = deviceScan();
		ConeBeamCalibration& c = *scan.calibration;
		const double scale = 1.05;
		const Eigen::Matrix3d Q = Eigen::AngleAxisd(10.0 * std::numbers::pi / 180.0, Eigen::Vector3d(1.0, 2.0, 3.0).normalized()).toRotationMatrix();
		const Eigen::Vector3d shift(20.0, -20.0, 20.0);
		for (Eigen::Vector3d& X : c.calibratedPoints)
			X = scale * Q * X + shift;
		const auto before = projections(c);
		c.verbosity = 1;
		Log::Capture log(0);
		c.alignResults();
		for (size_t k = 0; k < c.phantomPoints.size(); ++k)
			EXPECT_LT((c.calibratedPoints[k] - c.phantomPoints[k]).norm(), 1e-3) << k;
		EXPECT_LT(largestDifference(projections(c), before), 1e-6);
		ASSERT_EQ(log.entries("CT.Calibration").size(), 2u);
		const std::string scaleLine = log.entries("CT.Calibration")[0].message;
		ASSERT_TRUE(scaleLine.starts_with("Alignment scale: "));
		EXPECT_NEAR(std::stod(scaleLine.substr(17)), scale, 1e-4);
	}

	// In the device path the device is moved with the result: its regenerated matrices project the
	// transformed beads where the old matrices projected the old ones.
	TEST(ResultAlignment, DevicePathMovesTheDevice)
	{
		struct Case
		{
			const char* name;
			Eigen::Matrix4d T;
		};
		Eigen::Matrix4d similarity = Eigen::Matrix4d::Identity();
		similarity.topLeftCorner<3, 3>() = 1.3 * Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, -1.0, 0.5).normalized()).toRotationMatrix();
		similarity.block<3, 1>(0, 3) = Eigen::Vector3d(4.0, -7.0, 12.0);
		const Case cases[] = {{"scaling by 2", Eigen::Vector4d(2.0, 2.0, 2.0, 1.0).asDiagonal()}, {"similarity", similarity}};
		for (const Case& test : cases)
		{
			SCOPED_TRACE(test.name);
			auto scan = deviceScan();
			ConeBeamCalibration& c = *scan.calibration;
			c.optimizeDeviceParametersEnabled = true;
			c.deviceParameters = scan.device;
			const auto before = projections(c);
			c.transformResults(test.T);
			EXPECT_LT(largestDifference(projections(c), before), 1e-6);
			EXPECT_TRUE(c.reprojectionErrors.empty());
			if (test.T(0, 1) == 0.0)
			{
				const Vision::DeviceParameters& d = c.deviceParameters;
				EXPECT_NEAR(d.sourcePatDistance, 350.0, 1e-12);
				EXPECT_NEAR(d.detOffsetX, 2.5, 1e-12);
				for (const auto& [name, field] : kFields)
				{
					if (std::string_view(name) != "sourcePatDistance" && std::string_view(name) != "detOffsetX" && !std::string_view(name).starts_with("recon"))
					{
						EXPECT_NEAR(d.*field, scan.device.*field, 1e-9) << name;
					}
				}
				EXPECT_EQ(d.detSizeX, 256.0);
				EXPECT_EQ(d.detSizeY, 192.0);
			}
		}
	}
}
