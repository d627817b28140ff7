// The volume post-processing: the uniforms of its crop pass from both kinds of geometry, the GL
// pass against the CPU form of its rule, the crop by bounds and the calibration step.
#include "correction/CBCTPostProcessing.h"
#include "correction/HUCalibrationAlgorithm.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Properties.h"
#include "host/gl/ImageTexture.h"
#include "host/lib/BasicImageProcessing.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/GlContext.h"
#include "tests/support/Images.h"
#include "tests/support/ShaderRepository.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	using CropMode = CBCTPostProcessing::CropFanMode;

	// Circular orbit settings with defaults that tests override. The uniforms test fills it by
	// position, as in {1000, 700, 300, 5}, so the order of the fields must stay as it is.
	struct Orbit
	{
		// Lengths share the unit of the detector spacing; the tilt is in degrees, since 5 with spd
		// 700 gives an offset of 700 * tan(5°) = 61.2421.
		double sdd = 1000, spd = 700, detY = 300, tilt = 0;
		Eigen::Vector3d reconOffset = Eigen::Vector3d::Zero();
		int frames = 36;
	};

	/// A projection set with the legacy parametric geometry of a full circle.
	std::unique_ptr<SharedImageSet> legacySet(const Orbit& o)
	{
		// The comma expression registers the data model during the first call and yields true, so
		// later calls skip the registration.
		static const bool registered = (registerConeBeamDataModel(), true);
		(void)registered;
		ImageDescriptor d(PixelType::Float, 32, 32);
		// The pixel spacing follows from the detector size, so the 32 pixels span exactly 300 by
		// detY and agree with detSizeX and detSizeY below.
		d.spacing = Eigen::Vector3d(300.0 / 32, o.detY / 32, 1);
		auto set = TestSupport::makeSet(o.frames, d, 0.0, [](int, int, int, int) { return 0.0; });
		// The cone beam metadata has to be attached first, because the next line dereferences what
		// ConeBeamMetadata::get returns.
		Utils::makeConeBeamData(*set);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
		g.sourceDetDistance = o.sdd;
		g.sourcePatDistance = o.spd;
		g.detSizeX = 300;
		g.detSizeY = o.detY;
		g.angleRange = 360;
		g.angleTilt = o.tilt;
		g.reconOffsetX = o.reconOffset.x();
		g.reconOffsetY = o.reconOffset.y();
		g.reconOffsetZ = o.reconOffset.z();
		return set;
	}

	/// A float volume of n^3 voxels of 1 mm about the origin.
	std::unique_ptr<SharedImageSet> volumeOf(int n, const TestSupport::PixelFunction& f, PixelType type = PixelType::Float)
	{
		ImageDescriptor d(type, n, n, n);
		auto set = TestSupport::makeSet(1, d, 0.0, f);
		set->setModality(Data::Modality::CT);
		return set;
	}

	// Voxel centre in volume coordinates from 0 to 1, the space in which CropUniforms::keeps
	// decides. With n = 64, index 0 gives 0.5 / 64 = 0.0078125 and index 63 gives 0.9921875.
	Eigen::Vector3d centreOf(int x, int y, int z, int n) { return (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5)) / n; }

	// Reads just uniforms and defines without running compute, so a plain TEST without the GL
	// fixture is enough.
	TEST(CBCTPostProcessing, UniformsOfTheParametricGeometry)
	{
		constexpr double pi = M_PI;
		const struct
		{
			// The angle limits are atan(tan(tilt) ± detY / 2 / sdd). Without tilt that is
			// atan(0.15) = 0.148890; with 5° it is atan(0.087489 + 0.15) = 0.233169 and
			// atan(0.087489 - 0.15) = -0.062430. A side that is not cropped gets pi or -pi
			// instead, while the tilt offset stays the same in every mode.
			const char* what;
			Orbit orbit;
			CropMode mode;
			double phiMin, phiMax, tiltOffset;
		} cases[] = {
		    {"both", Orbit{}, CropMode::BOTH, -0.148890, 0.148890, 0},
		    {"tilted", Orbit{1000, 700, 300, 5}, CropMode::BOTH, -0.062430, 0.233169, 61.2421},
		    {"top only", Orbit{1000, 700, 300, 5}, CropMode::TOPONLY, -0.062430, pi, 61.2421},
		    {"bottom only", Orbit{1000, 700, 300, 5}, CropMode::BOTTOMONLY, -pi, 0.233169, 61.2421},
		    {"none", Orbit{1000, 700, 300, 5}, CropMode::NONE, -pi, pi, 61.2421},
		};
		auto volume = volumeOf(4, [](int, int, int, int) { return 0.0; });
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.what);
			auto projections = legacySet(c.orbit);
			CBCTPostProcessing post(*volume, *projections);
			post.m_cropFanMode = c.mode;
			const auto u = post.cropUniforms();
			EXPECT_NEAR(u.phiMin, c.phiMin, 2e-6);
			EXPECT_NEAR(u.phiMax, c.phiMax, 2e-6);
			EXPECT_NEAR(u.tiltOffset, c.tiltOffset, 1e-4);
			EXPECT_FLOAT_EQ(u.srcPatDist, 700.f);
		}
		// Radius and defines.
		auto projections = legacySet(Orbit{});
		CBCTPostProcessing post(*volume, *projections);
		// The default crop radius is 0.9 of the half width, so 0.45 in volume coordinates. The
		// expected digits are those of 0.9 rounded to float and then halved; computing in double
		// throughout would break this exact comparison.
		EXPECT_EQ(post.cropUniforms().radius, 0.44999998807907104);
		EXPECT_EQ(post.defines(), "#define CROP_FAN\n");
		// The sign selects the CROP_REAR define, and the magnitude alone sets the radius, which
		// therefore stays at 0.45.
		post.m_cropRadius = -0.9;
		EXPECT_EQ(post.cropUniforms().radius, 0.44999998807907104);
		EXPECT_EQ(post.defines(), "#define CROP_FAN\n#define CROP_REAR\n");
		post.m_cropRadius = 0;
		// Radius 0 switches the cylinder off: sqrt(0.5) is the distance from the centre of the
		// unit square to its corners, so no voxel of a slice lies outside.
		EXPECT_EQ(post.cropUniforms().radius, 0.7071067811865476);
		post.m_cropFanMode = CropMode::NONE;
		post.m_cropRadius = -0.9;
		EXPECT_EQ(post.defines(), "#define CROP_REAR\n");
		// Slices are addressed at their centres, (i + 0.5) / count: 0.5 / 256 = 0.001953125 for
		// the first and 255.5 / 256 = 0.998046875 for the last.
		EXPECT_EQ(CBCTPostProcessing::sliceOffset(0, 256), 0.001953125);
		EXPECT_EQ(CBCTPostProcessing::sliceOffset(255, 256), 0.998046875);
		EXPECT_EQ(CBCTPostProcessing::sliceOffset(1, 256) - CBCTPostProcessing::sliceOffset(0, 256), 1.0 / 256);
	}

	/// The share of a 64^3 grid's voxels on which two rules differ, and whether each differing voxel
	/// lies on the boundary of the first rule (a neighbour decided otherwise).
	double differingShare(const CBCTPostProcessing::CropUniforms& a, const CBCTPostProcessing::CropUniforms& b, bool* allOnBoundary)
	{
		constexpr int n = 64;
		int differ = 0;
		*allOnBoundary = true;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					// The first rule is the reference, both for the decision compared here and for
					// the neighbours below.
					const bool k = a.keeps(centreOf(x, y, z, n));
					if (k == b.keeps(centreOf(x, y, z, n)))
						continue;
					++differ;
					bool boundary = false;
					for (int d = 0; d < 6 && !boundary; ++d)
					{
						Eigen::Vector3i q(x, y, z);
						// d / 2 picks the axis and d % 2 the direction: d = 0 looks at x - 1, d =
						// 3 at y + 1. At the faces the neighbour index becomes -1 or 64, which is
						// fine because keeps is evaluated on coordinates and no voxel is read.
						q[d / 2] += d % 2 ? 1 : -1;
						boundary = a.keeps(centreOf(q.x(), q.y(), q.z(), n)) != k;
					}
					*allOnBoundary = *allOnBoundary && boundary;
				}
		return double(differ) / (n * n * n);
	}

	TEST(CBCTPostProcessing, MatricesFramesAndParametersGiveOneCrop)
	{
		// One circular orbit as parameters, as stored matrices and in the per-frame representation.
		// The fan is narrow enough to cut the 64 mm volume, and the volume sits off the axis.
		Orbit o;
		// The half fan reaches 700 * 30 / 1000 = 21 mm at the rotation axis, less than the 32 mm
		// half height of the volume, so the fan limits really decide voxels.
		o.detY = 60;
		o.reconOffset = Eigen::Vector3d(4, -6, 3);
		auto parametric = legacySet(o);
		auto stored = legacySet(o);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*stored)->geometry();
		// The matrices are to be derived from the parameters, so the flag is off while the loop
		// calls g.matrix and is turned on once the finished list is stored. Each matrix has the
		// model matrix divided out.
		g.useMatrices = false;
		ConeBeamGeometry::MatrixList matrices;
		for (int i = 0; i < o.frames; ++i)
			matrices.push_back(g.matrix(i, o.frames) * g.modelMatrix(i, o.frames).inverse());
		g.projectionMatrices = matrices;
		g.useMatrices = true;
		auto perFrame = legacySet(o);
		ConeBeamMetadata::get(*perFrame)->syncToModernGeometry();
		// Without this check a sync that left the legacy geometry in use would just compare the
		// parametric path with itself.
		ASSERT_FALSE(ConeBeamMetadata::get(*perFrame)->usingLegacyGeometry());

		auto volume = volumeOf(64, [](int, int, int, int) { return 0.0; });
		for (CropMode mode : {CropMode::BOTH, CropMode::NONE})
		{
			SCOPED_TRACE(int(mode));
			CBCTPostProcessing fromParameters(*volume, *parametric);
			fromParameters.m_cropFanMode = mode;
			const auto reference = fromParameters.cropUniforms();
			for (const SharedImageSet* other : {stored.get(), perFrame.get()})
			{
				CBCTPostProcessing post(*volume, *other);
				post.m_cropFanMode = mode;
				const auto u = post.cropUniforms();
				EXPECT_NEAR(u.srcPatDist, 700, 1e-3);
				EXPECT_LT((u.center - reference.center).norm(), 1e-6);
				if (mode == CropMode::BOTH)
				{
					EXPECT_NEAR(u.phiMin, reference.phiMin, 1e-5);
					EXPECT_NEAR(u.phiMax, reference.phiMax, 1e-5);
				}
				bool onBoundary = false;
				// Rounding may flip voxels close to the crop surface, so up to 0.5 % (1310 of
				// 262144) may differ, provided each has a neighbour decided otherwise. If none
				// differ, onBoundary comes back true.
				EXPECT_LE(differingShare(reference, u, &onBoundary), 0.005);
				EXPECT_TRUE(onBoundary);
			}
		}
	}

	// Fixture for tests that call compute. The shader repository is a member, so it exists for the
	// whole test body and is destroyed before the GlTest base.
	class PostProcessingGlTest : public Test::GlTest
	{
	protected:
	private:
		Kestrion::Test::ShaderRepository m_shaders;
	};

	TEST_F(PostProcessingGlTest, GlPassFollowsTheRule)
	{
		constexpr int n = 64;
		Orbit o;
		o.detY = 60;
		o.tilt = 3;
		o.reconOffset = Eigen::Vector3d(4, -6, 3);
		auto projections = legacySet(o);
		// The fixed seed repeats the same values on each run. They start at 1, so a voxel set to 0
		// by the crop cannot be confused with an input value.
		std::mt19937 rng(7);
		std::uniform_real_distribution<double> u(1, 2);
		std::vector<float> values(size_t(n) * n * n);
		for (auto& v : values)
			v = float(u(rng));
		const struct
		{
			CropMode mode;
			double radius;
		} cases[] = {{CropMode::BOTH, 0.9}, {CropMode::TOPONLY, -0.7}, {CropMode::NONE, 0.5}};
		for (const auto& c : cases)
		{
			SCOPED_TRACE(c.radius);
			// compute crops the volume in place, so each case starts from a fresh copy of the
			// values. The index runs x fastest, then y, then z, as in the readout below.
			auto volume = volumeOf(n, [&](int x, int y, int z, int) { return values[(size_t(z) * n + y) * n + x]; });
			CBCTPostProcessing post(*volume, *projections);
			post.m_cropFanMode = c.mode;
			post.m_cropRadius = c.radius;
			post.compute();
			ASSERT_EQ(post.status(), Algorithm::Success);
			EXPECT_EQ(post.drawnSlices(), n);
			const auto rule = post.cropUniforms();
			const float* out = TestSupport::typed<float>(*volume, 0).data();
			int mismatches = 0, kept = 0;
			for (int z = 0; z < n; ++z)
				for (int y = 0; y < n; ++y)
					for (int x = 0; x < n; ++x)
					{
						const size_t i = (size_t(z) * n + y) * n + x;
						const bool keep = rule.keeps(centreOf(x, y, z, n));
						kept += keep;
						mismatches += out[i] != (keep ? values[i] : 0.f);
						// Each voxel must be exactly zero or exactly its input value, which rules
						// out any interpolation or rescaling in the pass.
						ASSERT_TRUE(out[i] == 0.f || out[i] == values[i]) << i;
					}
			// At least a tenth must be kept and something must be cropped, otherwise a rule that
			// keeps all or nothing would pass. The mismatch limit of n^3 / 200 leaves room for
			// rounding at the crop surface.
			EXPECT_GT(kept, n * n * n / 10);
			EXPECT_LT(kept, n * n * n);
			EXPECT_LE(mismatches, n * n * n / 200);
		}
	}

	TEST_F(PostProcessingGlTest, CylinderOfAUniformVolume)
	{
		constexpr int n = 64;
		auto projections = legacySet(Orbit{});
		auto volume = volumeOf(n, [](int, int, int, int) { return 1.0; });
		CBCTPostProcessing post(*volume, *projections);
		post.m_cropFanMode = CropMode::NONE;
		post.m_cropRadius = 0.9;
		post.compute();
		ASSERT_EQ(post.status(), Algorithm::Success);
		const float* out = TestSupport::typed<float>(*volume, 0).data();
		// Checks the cylinder without using keeps, so an error shared by the rule and the shader
		// would show. Radius 0.9 means 0.45 here; voxels between 0.434375 and 0.465625, one voxel
		// width to either side, are left undecided.
		for (int z = 0; z < n; z += 7)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double r = (centreOf(x, y, z, n).head<2>() - Eigen::Vector2d::Constant(0.5)).norm();
					const float v = out[(size_t(z) * n + y) * n + x];
					if (r < 0.45 - 1.0 / n)
					{
						ASSERT_EQ(v, 1.f) << x << " " << y << " " << z;
					}
					else if (r > 0.45 + 1.0 / n)
					{
						ASSERT_EQ(v, 0.f) << x << " " << y << " " << z;
					}
				}
	}

	TEST_F(PostProcessingGlTest, NothingToDoAndUnusableVolumes)
	{
		auto projections = legacySet(Orbit{});
		auto volume = volumeOf(8, [](int x, int, int, int) { return double(x); });
		CBCTPostProcessing post(*volume, *projections);
		post.m_cropFanMode = CropMode::NONE;
		post.m_cropRadius = 0;
		post.compute();
		// With both crops off, and calibration not requested, the run succeeds without drawing a
		// slice, hands over no output and leaves the voxels as they were.
		EXPECT_EQ(post.status(), Algorithm::Success);
		EXPECT_EQ(post.drawnSlices(), 0);
		EXPECT_EQ(post.takeOutput().size(), 0u);
		EXPECT_EQ(TestSupport::typed<float>(*volume, 0).data()[7], 7.f);
		// A volume that cannot live on the GPU.
		auto doubles = volumeOf(8, [](int x, int, int, int) { return double(x); }, PixelType::Double);
		CBCTPostProcessing refused(*doubles, *projections);
		refused.compute();
		EXPECT_EQ(refused.status(), Algorithm::Unusable);
	}

	TEST_F(PostProcessingGlTest, BoundsAndCalibration)
	{
		constexpr int n = 16;
		auto projections = legacySet(Orbit{});
		auto volume = volumeOf(n, [](int x, int y, int z, int) { return 2.0 + 0.001 * (x + 100 * y + 10000 * z); });
		// Copied by value before compute, which moves the volume when it crops it.
		const Eigen::Matrix4d before = volume->get(0)->matrixToWorld();
		CBCTPostProcessing post(*volume, *projections);
		Properties p;
		p.setParam("cropRadius", 0.0);
		p.setParam("cropFan", 0);
		// The bounds count voxels removed at each end, not positions: 16 - 1 - 0 = 15, 16 - 2 - 1
		// = 13 and 16 - 3 - 2 = 11 remain.
		p.setParam("cropLower", Eigen::Vector3i(1, 2, 3));
		p.setParam("cropUpper", Eigen::Vector3i(0, 1, 2));
		Properties* calibration = p.addSubProperties("HUCalibration");
		calibration->setParam("applyHUCalibration", true);
		calibration->setParam("valueToHUmapping", std::vector<Eigen::Vector2d>{Eigen::Vector2d(0, -1024), Eigen::Vector2d(4, 15359)});
		post.configure(&p);
		post.compute();
		ASSERT_EQ(post.status(), Algorithm::Success);
		// The caller's volume: cropped, still float, placed where its voxels were.
		const ImageDescriptor& d = volume->get(0)->descriptor();
		EXPECT_EQ(Eigen::Vector3i(d.width, d.height, d.slices), Eigen::Vector3i(15, 13, 11));
		EXPECT_EQ(d.pixelType, PixelType::Float);
		// The first remaining voxel is the former (1, 2, 3).
		EXPECT_FLOAT_EQ(TestSupport::typed<float>(*volume, 0).data()[0], float(2.0 + 0.001 * (1 + 200 + 30000)));
		const Eigen::Vector3d moved = volume->get(0)->matrixToWorld().col(3).head<3>() - before.col(3).head<3>();
		// The centre moves by half the difference between the lower and upper margins, (1 - 0) / 2
		// = 0.5 on x and likewise on y and z, with voxels of 1 mm.
		EXPECT_LT((moved - Eigen::Vector3d(0.5, 0.5, 0.5)).norm(), 1e-12);
		// The calibrated copy with the pairs given (value 2.x maps near 7167.5 HU).
		auto list = post.takeOutput();
		auto hu = list.extractFirst<SharedImageSet>();
		ASSERT_TRUE(hu);
		const ImageDescriptor& h = hu->get(0)->descriptor();
		EXPECT_EQ(h.pixelType, PixelType::UShort);
		EXPECT_EQ(h.shift, 1024);
		EXPECT_EQ(h.scale, 4);
		EXPECT_EQ(h.width, 15);

		// A requested calibration that fails fails the run; bounds that leave nothing are refused.
		CBCTPostProcessing failing(*volume, *projections);
		failing.configure(&p);
		// Overrides the configured bounds after configure, so that this second run does not shrink
		// the already cropped volume again.
		failing.m_cropLower = failing.m_cropUpper = Eigen::Vector3i::Zero();
		// One pair cannot determine a line, so the calibration fails.
		failing.calibration().p_valueToHUmapping.setValue(std::vector<Eigen::Vector2d>{{0, 0}});
		failing.compute();
		EXPECT_EQ(failing.status(), Algorithm::Error);
		// With calibration off, the error can come from the bounds alone: 20 voxels are to go from
		// a width of 15. The width checked at the end shows that the refused crop left the volume
		// untouched.
		failing.m_applyHUCalibration = false;
		failing.m_cropLower = Eigen::Vector3i(20, 0, 0);
		failing.compute();
		EXPECT_EQ(failing.status(), Algorithm::Error);
		EXPECT_EQ(volume->get(0)->descriptor().width, 15);
	}

	TEST(CBCTPostProcessing, ConfigurationRoundTrip)
	{
		auto projections = legacySet(Orbit{});
		auto volume = volumeOf(4, [](int, int, int, int) { return 0.0; });
		CBCTPostProcessing post(*volume, *projections);
		post.m_cropRadius = -0.5;
		post.m_cropFanMode = CropMode::BOTTOMONLY;
		post.m_applyHUCalibration = true;
		post.calibration().p_convertTo12Bit.setValue(true);
		Properties p;
		post.configuration(&p);
		// The position in this list is the stored number, so 0 in the bounds test means None; the
		// order has to match the CropFanMode values.
		EXPECT_EQ(p.paramAttributes("cropFan").at(0).value, "None, Both, Only Top, Only Bottom");
		CBCTPostProcessing copy(*volume, *projections);
		copy.configure(&p);
		EXPECT_EQ(copy.m_cropRadius, -0.5);
		EXPECT_EQ(copy.m_cropFanMode, CropMode::BOTTOMONLY);
		EXPECT_TRUE(copy.m_applyHUCalibration);
		EXPECT_TRUE(copy.calibration().p_convertTo12Bit.value());
		// Without the block the calibration keeps its settings.
		Properties bare;
		bare.setParam("cropRadius", 0.25);
		copy.configure(&bare);
		EXPECT_TRUE(copy.m_applyHUCalibration);
		// Both a volume and a projection set are needed; the volume alone is rejected.
		EXPECT_TRUE(CBCTPostProcessing::createCompatible(DataList({volume.get(), projections.get()}), nullptr));
		EXPECT_FALSE(CBCTPostProcessing::createCompatible(DataList({volume.get()}), nullptr));
	}
}
