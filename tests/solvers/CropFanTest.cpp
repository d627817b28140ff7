// The field-of-view crop leaf: its generated GLSL, the orbit and cone read from a circular
// acquisition against their closed forms, the CPU rule against the analytic region, the shader
// against the CPU rule, and projections that do not determine an orbit.
#include "data/ConeBeamGeometry.h"
#include "host/core/LogCapture.h"
#include "host/gl/ImageTexture.h"
#include "imagemath/ImageMath.h"
#include "solvers/CropFan.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/support/GlContext.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::ImageMath;

namespace
{
	/// A circular orbit of the legacy C-arm (SDD 1000, SPD 600, 300 x 200 mm detector) about world z.
	std::unique_ptr<SharedImageSet> circularOrbit(int frames, double angleRange = 360.0)
	{
		auto set = TestSets::projectionSet(frames);
		ConeBeamMetadata::get(*set)->geometry() = TestSets::circularGeometry(angleRange);
		return set;
	}

	/// Half the detector height over the source-to-detector distance.
	const double kConeHalfAngle = std::atan(100.0 / 1000.0);
	constexpr int kFanVolumeSize = 40;
	constexpr double kSpacing = 6.0;

	/// A 40^3 volume of 6 mm voxels centred at the world origin, filled with 1 + a ramp.
	std::unique_ptr<SharedImageSet> fanVolume()
	{
		ImageDescriptor d(PixelType::Float, kFanVolumeSize, kFanVolumeSize, kFanVolumeSize);
		d.spacing = Eigen::Vector3d::Constant(kSpacing);
		return TestSupport::makeSet(1, d, 0.0, [](int x, int y, int z, int) { return 1.0 + 0.01 * (x + y + z); });
	}

	/// World position of the centre of voxel (x, y, z) of that volume.
	Eigen::Vector3d voxelCentre(int x, int y, int z) { return (Eigen::Vector3d(x, y, z) - Eigen::Vector3d::Constant(kFanVolumeSize / 2.0 - 0.5)) * kSpacing; }

	/// The crop of the closed form: the cone of half angle atan(0.1) seen from distance 600 and, for
	/// a radius factor f > 0, a cylinder of radius f * 0.5 * 240 about z.
	bool analyticInside(const Eigen::Vector3d& p, CropFan::Mode mode, double radius)
	{
		const double r = p.head<2>().norm();
		const double phi = std::atan2(p.z(), 600.0 - r);
		const bool belowTop = phi <= kConeHalfAngle, aboveBottom = phi >= -kConeHalfAngle;
		const bool cone = mode == CropFanModes::BOTH ? belowTop && aboveBottom
		                  : mode == CropFanModes::TOPONLY ? belowTop
		                  : mode == CropFanModes::BOTTOMONLY ? aboveBottom
		                                                     : true;
		return cone && (radius == 0.0 || r <= radius * 0.5 * kFanVolumeSize * kSpacing);
	}

	/// x := x * crop, and for every voxel whether it survived (the volume holds no zeros before).
	/// `evaluatedOnGpu` tells whether the result was written on the GPU.
	std::vector<bool> cropped(SharedImageSet& x, const SharedImageSet& projections, CropFan::Mode mode, double radius, bool* evaluatedOnGpu = nullptr)
	{
		EXPECT_TRUE(Array<SharedImageSet>(x).assign(Array<SharedImageSet>(x) * CropFan(projections, x.get(0)->descriptorWorld(), mode, radius)));
		if (evaluatedOnGpu)
			*evaluatedOnGpu = !x.get(0)->isMemCurrent();
		const auto& image = *TypedImage<float>::cast(x.get(0)->mem());
		std::vector<bool> kept;
		for (int z = 0; z < kFanVolumeSize; ++z)
			for (int y = 0; y < kFanVolumeSize; ++y)
				for (int x0 = 0; x0 < kFanVolumeSize; ++x0)
					kept.push_back(image.at(x0, y, z) != 0.0f);
		return kept;
	}

	size_t voxelIndex(int x, int y, int z) { return (static_cast<size_t>(z) * kFanVolumeSize + y) * kFanVolumeSize + x; }
}

TEST(CropFan, GeneratedTextFollowsModeAndRadius)
{
	auto projections = circularOrbit(4);
	const ImageDescriptorWorld v = fanVolume()->get(0)->descriptorWorld();
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const std::string both = "!( (CropFan0Phi < CropFan0PhiMinVar ) || ( CropFan0Phi > CropFan0PhiMaxVar)  )";
	struct Case
	{
		int mode;
		double radius;
		std::string text;
	};
	const Case cases[] = {
	    {CropFanModes::NONE, 0.0, "float(1.0)"},
	    {CropFanModes::NONE, 0.9, "float(CropFan0IsInsideRadius)"},
	    {CropFanModes::BOTH, 0.0, "float(" + both + ")"},
	    {CropFanModes::BOTH, nan, "float(" + both + " && CropFan0IsInsideRadius)"},
	    {CropFanModes::TOPONLY, 0.5, "float(!( CropFan0Phi > CropFan0PhiMaxVar ) && CropFan0IsInsideRadius)"},
	    {CropFanModes::BOTTOMONLY, 0.0, "float(!( CropFan0Phi < CropFan0PhiMinVar ))"},
	    {4, 0.9, "INVALID_CROP_FAN_MODE"},
	};
	for (const Case& c : cases)
		EXPECT_EQ(CropFan(*projections, v, static_cast<CropFan::Mode>(c.mode), c.radius).evalString(true), c.text) << c.mode << " " << c.radius;

	// Declarations: the tagger's two uniforms once, then the leaf's four, then its six variables.
	const CropFan leaf(*projections, v, CropFanModes::BOTH, 0.9);
	leaf.evalString(true);
	std::string uniforms, variables;
	std::vector<int> units;
	leaf.getUniformDefinitionList(uniforms, units, "");
	leaf.getVariableDefinitionList(variables, units, "");
	EXPECT_EQ(uniforms, "uniform mat4 ConeBeamGeometry0MatrixWorldToGeometryCenter;\n"
	                    "uniform float ConeBeamGeometry0SrcPatDist;\n"
	                    "uniform float CropFan0PhiMin;\n"
	                    "uniform float CropFan0PhiMax;\n"
	                    "uniform float CropFan0CropRadius;\n"
	                    "uniform mat4 CropFan0VolumeMatrixTextureToWorld;\n");
	EXPECT_EQ(variables.substr(0, variables.find('\n') + 1),
	          "vec3 coordGeom = ((ConeBeamGeometry0MatrixWorldToGeometryCenter*CropFan0VolumeMatrixTextureToWorld)*vec4( tc, 1.0)).xyz;\n");
	for (const char* line : {"float CropFan0Dist = length(", "float CropFan0Phi = atan(", "bool CropFan0IsInsideRadius = !(", "float CropFan0PhiMinVar = CropFan0PhiMin;\n",
	                         "float CropFan0PhiMaxVar = CropFan0PhiMax;\n"})
		EXPECT_NE(variables.find(line), std::string::npos) << line;
}

TEST(CropFan, CircularOrbitGivesItsCentreAxisAndConeAngles)
{
	for (double range : {360.0, 200.0})
	{
		auto projections = circularOrbit(24, range);
		const CropFanDetail::OrbitFrame frame = CropFanDetail::orbitFrame(*projections);
		EXPECT_TRUE(frame.determined);
		EXPECT_LT(frame.centerToWorld.col(3).head<3>().norm(), 1e-6) << range;
		EXPECT_NEAR(frame.centerToWorld(2, 2), 1.0, 1e-9) << "axis along +z, range " << range;
		EXPECT_NEAR(std::abs(frame.centerToWorld.topLeftCorner<3, 3>().determinant()), 1.0, 1e-9);
		const Eigen::Vector2d angles = CropFanDetail::coneAngles(*projections);
		EXPECT_NEAR(angles.x(), -kConeHalfAngle, 1e-9);
		EXPECT_NEAR(angles.y(), kConeHalfAngle, 1e-9);
	}
}

TEST(CropFan, CpuEvaluationKeepsTheAnalyticRegion)
{
	// The crop also applies where the volume has no GPU copy, for every mode.
	auto projections = circularOrbit(24);
	const std::pair<int, double> cases[] = {
	    {CropFanModes::NONE, 0.9}, {CropFanModes::BOTH, 0.0}, {CropFanModes::TOPONLY, 0.7}, {CropFanModes::BOTTOMONLY, 0.0}, {CropFanModes::BOTH, 0.9}};
	for (const auto& [mode, radius] : cases)
	{
		auto x = fanVolume();
		const std::vector<bool> kept = cropped(*x, *projections, static_cast<CropFan::Mode>(mode), radius);
		int wrong = 0, inside = 0;
		for (int z = 0; z < kFanVolumeSize; ++z)
			for (int y = 0; y < kFanVolumeSize; ++y)
				for (int x0 = 0; x0 < kFanVolumeSize; ++x0)
				{
					const bool expected = analyticInside(voxelCentre(x0, y, z), static_cast<CropFan::Mode>(mode), radius);
					wrong += kept[voxelIndex(x0, y, z)] != expected;
					inside += expected;
				}
		EXPECT_EQ(wrong, 0) << "mode " << mode << " radius " << radius;
		EXPECT_GT(inside, 0);
		EXPECT_LT(inside, kFanVolumeSize * kFanVolumeSize * kFanVolumeSize) << "the case must cut something";
	}

	// Mode NONE with radius 0 leaves every value as it was.
	auto x = fanVolume();
	auto before = x->clone();
	cropped(*x, *projections, CropFanModes::NONE, 0.0);
	EXPECT_TRUE(Array<SharedImageSet>(*x).squaredl2Norm().isApprox(Array<SharedImageSet>(*before).squaredl2Norm()));
	EXPECT_EQ((Array<SharedImageSet>(*x) - Array<SharedImageSet>(*before)).abs().max()(0), 0.0);
}

TEST(CropFan, ProjectionsWithoutAnOrbitAreReported)
{
	// No frame, one frame, and frames that all look along the same central ray.
	std::unique_ptr<SharedImageSet> sets[] = {circularOrbit(0), circularOrbit(1), circularOrbit(5, 0.0)};
	const ImageDescriptorWorld v = fanVolume()->get(0)->descriptorWorld();
	for (auto& set : sets)
	{
		Log::Capture log;
		EXPECT_FALSE(CropFan(*set, v, CropFanModes::BOTH, 0.9).checkGeometry()) << set->size() << " frames";
		ASSERT_EQ(log.entries("", Log::Error).size(), 1u) << set->size() << " frames";
		EXPECT_NE(log.entries("", Log::Error).front().message.find("Field-of-view crop skipped"), std::string::npos);
	}
	Log::Capture log;
	EXPECT_TRUE(CropFan(*circularOrbit(3, 90.0), v, CropFanModes::BOTH, 0.9).checkGeometry());
	EXPECT_TRUE(log.entries("", Log::Error).empty());
}

class CropFanGl : public Test::GlTest
{
};

TEST_F(CropFanGl, ShaderMatchesTheCpuRuleUpToBoundaryVoxels)
{
	auto projections = circularOrbit(24);
	for (const auto& [mode, radius] : {std::pair<int, double>{CropFanModes::BOTH, 0.9}, {CropFanModes::TOPONLY, 0.0}})
	{
		auto gpu = fanVolume();
		auto cpu = fanVolume();
		ASSERT_NE(GL::currentTexture(*gpu->get(0)), nullptr);
		Log::Capture log;
		bool evaluatedOnGpu = false;
		const std::vector<bool> onGpu = cropped(*gpu, *projections, static_cast<CropFan::Mode>(mode), radius, &evaluatedOnGpu);
		EXPECT_TRUE(evaluatedOnGpu);
		EXPECT_TRUE(log.entries().empty()) << log.entries().front().message;
		const std::vector<bool> onCpu = cropped(*cpu, *projections, static_cast<CropFan::Mode>(mode), radius);

		// Mismatches may only sit where the CPU rule itself changes between neighbours.
		int mismatches = 0, interior = 0;
		for (int z = 0; z < kFanVolumeSize; ++z)
			for (int y = 0; y < kFanVolumeSize; ++y)
				for (int x = 0; x < kFanVolumeSize; ++x)
				{
					if (onGpu[voxelIndex(x, y, z)] == onCpu[voxelIndex(x, y, z)])
						continue;
					++mismatches;
					bool boundary = false;
					for (const Eigen::Vector3i& d : {Eigen::Vector3i(1, 0, 0), Eigen::Vector3i(0, 1, 0), Eigen::Vector3i(0, 0, 1)})
						for (int s : {-1, 1})
						{
							const Eigen::Vector3i q = Eigen::Vector3i(x, y, z) + s * d;
							if ((q.array() >= 0).all() && (q.array() < kFanVolumeSize).all())
								boundary = boundary || onCpu[voxelIndex(q.x(), q.y(), q.z())] != onCpu[voxelIndex(x, y, z)];
						}
					interior += !boundary;
				}
		EXPECT_LE(mismatches, 0.005 * kFanVolumeSize * kFanVolumeSize * kFanVolumeSize) << "mode " << mode;
		EXPECT_EQ(interior, 0) << "mode " << mode;
		EXPECT_NE(std::count(onGpu.begin(), onGpu.end(), false), 0) << "mode " << mode;
	}

	// Mode NONE with radius 0 leaves the volume unchanged on the GPU too.
	auto x = fanVolume();
	auto before = x->clone();
	ASSERT_NE(GL::currentTexture(*x->get(0)), nullptr);
	cropped(*x, *projections, CropFanModes::NONE, 0.0);
	EXPECT_EQ((Array<SharedImageSet>(*x) - Array<SharedImageSet>(*before)).abs().max()(0), 0.0);
}
