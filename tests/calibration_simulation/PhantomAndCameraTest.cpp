// The voxelised marker phantom against the marker's analytic profile, and the camera model
// against the five-coefficient lens formula evaluated here.
#include "calibration/ConeBeamCalibrationPhantomUtils.h"
#include "calibration/ConeBeamCalibrationUtils.h"
#include "host/core/LogCapture.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace Kestrion::Test
{
	using namespace Kestrion::CT;
	using ConeBeamCalibrationPhantomUtils::Marker;

	namespace
	{
		/// 64^3 voxels of 0.1 mm; voxel 32 has its centre at 0.05 mm.
		ImageDescriptor cube(PixelType type, double shift = 0.0, int channels = 1)
		{
			ImageDescriptor d(type, 64, 64, 64, channels);
			d.spacing = Eigen::Vector3d::Constant(0.1);
			d.shift = shift;
			return d;
		}

		const Eigen::Vector3d centreOf32 = Eigen::Vector3d::Constant(0.05);

		double at(const MemImage& image, int x, int y, int z, int c = 0) { return image.valueAt(image.index(x, y, z, c)); }
	}

	TEST(CalibrationPhantomVolume, MarkerProfileFollowsTheRimRamp)
	{
		auto volume = ConeBeamCalibrationPhantomUtils::createPhantomVolume({Marker{centreOf32, 2.0, 100}}, cube(PixelType::UShort));
		ASSERT_TRUE(volume);
		EXPECT_EQ(volume->pixelType(), PixelType::UShort);
		struct Case
		{
			int dx, dy, dz;
			double value;
		};
		// Offsets in voxels of 0.1 mm: 2.0 mm and less is full, 2.2 mm half, 2.3 mm a quarter, 2.4 mm none.
		for (const Case& c : {Case{0, 0, 0, 100}, Case{20, 0, 0, 100}, Case{12, 12, 10, 100}, Case{22, 0, 0, 50}, Case{0, -22, 0, 50}, Case{0, 0, 23, 25},
		                      Case{24, 0, 0, 0}, Case{-25, 0, 0, 0}, Case{20, 20, 0, 0}})
		{
			SCOPED_TRACE(testing::Message() << c.dx << " " << c.dy << " " << c.dz);
			EXPECT_EQ(at(*volume, 32 + c.dx, 32 + c.dy, 32 + c.dz), c.value);
		}
	}

	TEST(CalibrationPhantomVolume, LayoutShiftChannelsAndTypes)
	{
		// With shift 1024 a marker of value 0 adds 1024 at full weight, 512 at half.
		auto shifted = ConeBeamCalibrationPhantomUtils::createPhantomVolume({Marker{centreOf32, 2.0, 0}}, cube(PixelType::UShort, 1024.0));
		ASSERT_TRUE(shifted);
		EXPECT_EQ(at(*shifted, 32, 32, 32), 1024);
		EXPECT_EQ(at(*shifted, 54, 32, 32), 512);
		EXPECT_DOUBLE_EQ(shifted->descriptor().shift, 1024.0);

		// Two channels: only channel 0 is painted.
		auto twoChannels = ConeBeamCalibrationPhantomUtils::createPhantomVolume({Marker{centreOf32, 2.0, 100}}, cube(PixelType::Float, 0.0, 2));
		ASSERT_TRUE(twoChannels);
		EXPECT_EQ(twoChannels->channels(), 2);
		EXPECT_FLOAT_EQ(at(*twoChannels, 32, 32, 32, 0), 100.0f);
		EXPECT_EQ(at(*twoChannels, 32, 32, 32, 1), 0.0);

		// Half floats give a float volume; an unknown pixel type none, without a message.
		auto half = ConeBeamCalibrationPhantomUtils::createPhantomVolume({Marker{centreOf32, 2.0, 100}}, cube(PixelType::HFloat));
		ASSERT_TRUE(half);
		EXPECT_EQ(half->pixelType(), PixelType::Float);
		Log::Capture capture;
		EXPECT_FALSE(ConeBeamCalibrationPhantomUtils::createPhantomVolume({Marker{centreOf32, 2.0, 100}}, cube(PixelType(5127))));
		EXPECT_TRUE(capture.entries().empty());

		// An empty marker list: the error and no volume.
		EXPECT_FALSE(ConeBeamCalibrationPhantomUtils::createPhantomVolume({}, cube(PixelType::UShort)));
		const auto errors = capture.entries("CT.Calibration.PhantomUtils", Log::Error);
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors[0].message, "Empty marker list. Phantom creation aborted.");
	}

	TEST(CalibrationPhantomVolume, RimsOutsideAndOverlapsSaturate)
	{
		// Centred 0.35 mm beyond the face at x = +3.2 mm: the voxels within its rim inside are painted.
		auto outside = ConeBeamCalibrationPhantomUtils::createPhantomVolume({Marker{Eigen::Vector3d(3.5, 0.05, 0.05), 2.0, 100}}, cube(PixelType::UShort));
		ASSERT_TRUE(outside);
		EXPECT_EQ(at(*outside, 63, 32, 32), 100); // 0.35 mm from the centre
		EXPECT_EQ(at(*outside, 41, 32, 32), 0);   // 2.6 mm from it

		// Overlapping markers saturate at the type's range instead of wrapping around to a dark hole.
		auto bytes = ConeBeamCalibrationPhantomUtils::createPhantomVolume({Marker{centreOf32, 2.0, 200}, Marker{centreOf32, 2.0, 200}}, cube(PixelType::UByte));
		ASSERT_TRUE(bytes);
		EXPECT_EQ(at(*bytes, 32, 32, 32), 255);
		auto shorts = ConeBeamCalibrationPhantomUtils::createPhantomVolume({Marker{centreOf32, 2.0, -30000}, Marker{centreOf32, 2.0, -30000}}, cube(PixelType::Short));
		ASSERT_TRUE(shorts);
		EXPECT_EQ(at(*shorts, 32, 32, 32), -32768);
		// Floats simply add.
		auto floats = ConeBeamCalibrationPhantomUtils::createPhantomVolume({Marker{centreOf32, 2.0, 200}, Marker{centreOf32, 2.0, 200}}, cube(PixelType::Float));
		EXPECT_FLOAT_EQ(at(*floats, 32, 32, 32), 400.0f);
	}

	namespace
	{
		/// The five-coefficient lens model written out.
		Eigen::Vector2d lensModel(const Eigen::Matrix3d& K, const Eigen::Vector3d& cameraPoint, const ConeBeamCalibrationUtils::Coefficients& k)
		{
			const double x = cameraPoint.x() / cameraPoint.z(), y = cameraPoint.y() / cameraPoint.z();
			const double r2 = x * x + y * y;
			const double radial = 1.0 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
			const double xd = x * radial + 2.0 * k[2] * x * y + k[3] * (r2 + 2.0 * x * x);
			const double yd = y * radial + k[2] * (r2 + 2.0 * y * y) + 2.0 * k[3] * x * y;
			return {K(0, 0) * xd + K(0, 1) * yd + K(0, 2), K(1, 1) * yd + K(1, 2)};
		}

		struct Camera
		{
			Eigen::Matrix3d K;
			Eigen::Matrix3d R;
			Eigen::Vector3d t;
		};

		Camera someCamera(double angle)
		{
			Camera c;
			c.K << 1500.0, 0.0, 260.0, 0.0, 1500.0, 245.0, 0.0, 0.0, 1.0;
			c.R = Eigen::AngleAxisd(angle, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix();
			c.t = Eigen::Vector3d(3.0, -4.0, 700.0);
			return c;
		}

		std::vector<Eigen::Vector3d> randomPoints(int n, unsigned seed)
		{
			std::mt19937 engine(seed);
			std::uniform_real_distribution<double> u(-60.0, 60.0);
			std::vector<Eigen::Vector3d> points;
			for (int i = 0; i < n; ++i)
				points.emplace_back(u(engine), u(engine), u(engine));
			return points;
		}
	}

	TEST(CalibrationCameraModel, ProjectsThroughTheLensModel)
	{
		const Camera cam = someCamera(0.3);
		const auto points = randomPoints(40, 7);
		struct Case
		{
			const char* name;
			ConeBeamCalibrationUtils::Coefficients k;
		};
		for (const Case& c : {Case{"pinhole", {0, 0, 0, 0, 0}}, Case{"simulation's lens", {-0.9, 0.6, 0.0, 0.0, -0.5}}, Case{"tangential", {0.1, -0.05, 0.01, -0.02, 0.03}}})
		{
			SCOPED_TRACE(c.name);
			const auto projected = ConeBeamCalibrationUtils::projectAndDistortPoints(cam.K, cam.R, cam.t, points, c.k);
			ASSERT_EQ(projected.size(), points.size());
			for (size_t i = 0; i < points.size(); ++i)
				EXPECT_LT((projected[i] - lensModel(cam.K, cam.R * points[i] + cam.t, c.k)).norm(), 1e-9);
		}
		// A point on the optical axis lands on the principal point whatever the lens.
		const Eigen::Vector3d onAxis = cam.R.transpose() * (Eigen::Vector3d(0, 0, 500.0) - cam.t);
		const auto centre = ConeBeamCalibrationUtils::projectAndDistortPoints(cam.K, cam.R, cam.t, {onAxis}, {0.7, -0.3, 0.02, 0.01, 0.4});
		ASSERT_EQ(centre.size(), 1u);
		EXPECT_LT((centre[0] - Eigen::Vector2d(cam.K(0, 2), cam.K(1, 2))).norm(), 1e-9);
	}

	TEST(CalibrationCameraModel, CalibratesExactViewsOfANonPlanarRig)
	{
		const auto rig = randomPoints(30, 11);
		for (bool rotate : {false, true})
		{
			SCOPED_TRACE(rotate ? "object points turned" : "object points as passed");
			std::vector<std::vector<Eigen::Vector3d>> objects;
			std::vector<std::vector<Eigen::Vector2d>> images;
			std::vector<Camera> truth;
			for (double angle : {0.0, 0.5, 1.1})
			{
				truth.push_back(someCamera(angle));
				objects.push_back(rig);
				images.emplace_back();
				for (const auto& X : rig)
				{
					const Eigen::Vector3d c = truth.back().R * X + truth.back().t;
					images.back().emplace_back((truth.back().K * c).hnormalized());
				}
			}
			// A non-planar rig needs a starting K; start 3 % off.
			Eigen::Matrix3d K = truth[0].K;
			K(0, 0) *= 1.03;
			K(1, 1) *= 1.03;
			K(0, 2) += 8.0;
			ConeBeamCalibrationUtils::Coefficients k{1, 1, 1, 1, 1};
			std::vector<Eigen::Matrix3d> rotations;
			std::vector<Eigen::Vector3d> translations;
			const ConeBeamCalibrationUtils::CalibrationSettings settings{false, true, rotate, false};
			const double rms = ConeBeamCalibrationUtils::calibrateCamera(ImageDescriptor(PixelType::Float, 520, 490), objects, images, k, K, rotations, translations, settings);
			EXPECT_LT(rms, 1e-3);
			for (double c : k)
				EXPECT_EQ(c, 0.0);
			EXPECT_LT(((K - truth[0].K).cwiseAbs().array() / truth[0].K.cwiseAbs().maxCoeff()).maxCoeff(), 1e-6);
			ASSERT_EQ(rotations.size(), 3u);
			ASSERT_EQ(translations.size(), 3u);
			for (size_t v = 0; v < 3; ++v)
			{
				EXPECT_LT((rotations[v] - truth[v].R).cwiseAbs().maxCoeff(), 1e-6);
				EXPECT_LT((translations[v] - truth[v].t).norm() / truth[v].t.norm(), 1e-6);
			}
		}
	}
}
