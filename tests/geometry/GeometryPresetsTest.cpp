/*
 * Checks the geometry presets and the detector scaling against fixed numbers. The C-arm and EOS
 * presets write into a ConeBeamGeometry owned by the caller, so the tests look at what they set
 * and, for the C-arm, at what they leave alone. Utils::getDetectorScaling reads a detector width
 * and distance out of a frame matrix and scales them to the targets in a second geometry, which is
 * how the EOS test gets at the width of each view.
 */
#include "data/DetectorScaling.h"
#include "geometry/GeometryPresets.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

using namespace Kestrion::CT;

TEST(GeometryPresets, CArmPresetIsIdempotent)
{
	ConeBeamGeometry g;
	g.angles = {1, 2};
	g.reconOffsetX = 4;
	// One geometry goes through both sizes, so the large pass starts from the small preset's
	// values; four applications in all must still leave angleStart at 180.
	for (bool large : {false, true})
	{
		GeometryPresets::CArm::setGeometry(g, large);
		GeometryPresets::CArm::setGeometry(g, large);
		const double size = large ? 300 : 200;
		EXPECT_EQ(g.detSizeX, size);
		EXPECT_EQ(g.detSizeY, size);
		EXPECT_EQ(g.angleStart, 180.0) << "a second application must not turn the trajectory further";
		EXPECT_EQ(g.sourceDetDistance, 870.0);
		EXPECT_EQ(g.sourcePatDistance, 670.0);
		EXPECT_EQ(g.angleRange, 165.0);
	}
	EXPECT_EQ(g.angles, (std::vector<double>{1, 2}));
	EXPECT_EQ(g.reconOffsetX, 4.0);
}

TEST(GeometryPresets, EosPresetStoresOneProjectionPerView)
{
	ConeBeamGeometry g;
	GeometryPresets::EOS::setGeometry(g, 1800);
	EXPECT_DOUBLE_EQ(g.detSizeY, 324.0);
	EXPECT_EQ(g.projectionMatrices.size(), 2u);
	EXPECT_TRUE(g.modelMatrices.empty());
	EXPECT_TRUE(g.useMatrices);
	EXPECT_TRUE(g.useFanBeam);
	EXPECT_EQ(g.angles, (std::vector<double>{0, -90}));
	// The sign is free because 180 and -180 degrees are the same direction.
	EXPECT_NEAR(std::abs(g.angleStart), 180.0, 1e-9);

	// Each view keeps its own detector width: measured on its frame matrix, the width scales with it.
	ConeBeamGeometry fan = g;
	fan.detSizeX = 0; // measure without rescaling to the nominal width
	fan.sourceDetDistance = 0;
	const double frontal = Utils::getDetectorScaling(g.matrix(0, 2), fan).first;
	const double lateral = Utils::getDetectorScaling(g.matrix(1, 2), fan).first;
	EXPECT_NEAR(frontal, 425.45454545454544, 1e-6);
	EXPECT_NEAR(lateral, 457.8260869565217, 1e-6);

	const ConeBeamGeometry standard = SpecificProjectionGeometries::EOS::standardGeometry(1800, 0.18);
	EXPECT_DOUBLE_EQ(standard.detSizeY, 324.0);
	EXPECT_EQ(standard.detSizeX, 448.056);
	EXPECT_EQ(standard.sourcePatDistance, 952.5);
	EXPECT_TRUE(standard.projectionMatrices.empty());
	EXPECT_NEAR(std::abs(standard.angleStart), 180.0, 1e-9);
	EXPECT_TRUE(standard.isoOffset().isZero(1e-12));
}

TEST(DetectorScaling, ScalesToTheNominalWidthOrDistance)
{
	// A parametric frame with a 200 mm wide detector at 500 mm.
	ConeBeamGeometry source;
	source.sourceDetDistance = 500;
	source.sourcePatDistance = 300;
	source.detSizeX = 200;
	source.detSizeY = 100;
	const Eigen::Matrix4d P = source.matrix(0, 1);

	struct Case
	{
		const char* name;
		double detSizeX, sourceDetDistance;
		bool fanBeam;
		double width, distance;
	};
	// Width and distance share one factor: 400 / 200 = 2 takes 500 to 1000, and 250 / 500 = 0.5
	// takes 200 to 100. A zero target counts as not given, and two zeros return the measured pair.
	const Case cases[] = {
		{"to the nominal width", 400, 0, false, 400, 1000},
		{"fan beam: to the distance", 400, 1000, true, 400, 1000},
		{"no width: to the distance", 0, 250, false, 100, 250},
		{"nothing to scale to", 0, 0, false, 200, 500},
	};
	for (const auto& c : cases)
	{
		ConeBeamGeometry g;
		g.detSizeX = c.detSizeX;
		g.sourceDetDistance = c.sourceDetDistance;
		g.useFanBeam = c.fanBeam;
		const auto [width, distance] = Utils::getDetectorScaling(P, g);
		EXPECT_NEAR(width, c.width, 1e-9) << c.name;
		EXPECT_NEAR(distance, c.distance, 1e-9) << c.name;
	}
}
