/*
 * Checks CT::ConeBeamGeometry from its settings up to its matrices, mostly by comparing results
 * with formulas written out by hand. Parameters enter through configure, par or the fields;
 * modelMatrix turns them into a pose per frame, and matrix adds the projection to normalised
 * device coordinates. Helpers supply the example geometry, the expected rotation and random rigid
 * motions. The later tests go the opposite way, from a matrix back to offsets, angles or motion
 * key frames, and check that the pose is reproduced. The tests share no mutable state here, since
 * each builds its own geometry and random generator.
 */
#include "data/ConeBeamGeometry.h"

#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/Pose.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace Kestrion;

namespace
{
	constexpr double kPi = std::numbers::pi;

	Eigen::Matrix4d translationBy(const Eigen::Vector3d& t)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 3) = t;
		return m;
	}

	// Normalising four independent normal draws gives a quaternion spread evenly over all
	// rotations, and the translation is uniform within plus or minus shift on each axis. C++ does
	// not fix the order in which draws inside one argument list are evaluated, so a seed may give
	// other matrices with another compiler. Compare results through relations, not through literal
	// entries.
	Eigen::Matrix4d randomRigid(std::mt19937& rng, double shift = 200)
	{
		std::normal_distribution<double> g;
		std::uniform_real_distribution<double> s(-shift, shift);
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 3>(0, 0) = Eigen::Quaterniond(g(rng), g(rng), g(rng), g(rng)).normalized().toRotationMatrix();
		m.block<3, 1>(0, 3) = Eigen::Vector3d(s(rng), s(rng), s(rng));
		return m;
	}

	/// The geometry of the worked example: SDD 1000, SPD 600, a 300 x 200 mm detector.
	CT::ConeBeamGeometry exampleGeometry()
	{
		// Fields not set here keep their defaults, which are zero for the indexed parameters, so
		// angles, shears, tilt and iso offsets drop out of the expected values.
		CT::ConeBeamGeometry g;
		g.sourceDetDistance = 1000;
		g.sourcePatDistance = 600;
		g.detSizeX = 300;
		g.detSizeY = 200;
		return g;
	}

	/// The rotation block of the parametric model matrix for frame angle theta and detector rotation rho.
	Eigen::Matrix3d parametricRotation(double thetaDeg, double rhoDeg)
	{
		const double t = thetaDeg * kPi / 180, r = rhoDeg * kPi / 180;
		Eigen::Matrix3d m;
		// With both angles 0 the rows are (-1, 0, 0), (0, 0, 1) and (0, 1, 0): world x is
		// mirrored, world z becomes the detector's y and world y becomes depth. That is the matrix
		// the worked example expects.
		m << -std::cos(t) * std::cos(r), std::sin(t) * std::cos(r), -std::sin(r), //
			-std::cos(t) * std::sin(r), std::sin(t) * std::sin(r), std::cos(r), //
			std::sin(t), std::cos(t), 0;
		return m;
	}

	// Divides by the transformed w, so p must not map to w = 0.
	Eigen::Vector3d ndc(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) { return (m * p.homogeneous()).hnormalized(); }
}

TEST(ConeBeamGeometryConfiguration, DefaultGeometryWritesItsKeys)
{
	const CT::ConeBeamGeometry g;
	Properties p;
	g.configuration(&p);
	// The vectors are compared element by element, so the order in which the keys are written is
	// part of the expectation. The loop below also relies on it to translate parameter indices to
	// keys.
	const std::vector<std::string> keys = {"sourceDetDistance", "sourcePatDistance", "detSizeX", "detSizeY", "detOffsetX", "detRotation", "detShearX",
		"detShearY", "reconSize", "reconOffsetX", "reconOffsetY", "reconOffsetZ", "reconRotX", "reconRotY", "angleStart", "isoMatRotCtr", "angleRange",
		"angleTilt", "useMatrices", "useFanBeam", "offsets", "angles"};
	EXPECT_EQ(p.paramNames(), keys);
	for (int k = 0; k < CT::ConeBeamGeometry::numPars(); ++k)
	{
		// isoMatRotCtr sits at position 15 of the key list but is no indexed parameter, so indices
		// 15 and 16 read keys 16 and 17. Starting at -1 tells a zero that was read from a variable
		// left untouched.
		double v = -1;
		EXPECT_TRUE(p.param(keys[size_t(k < 15 ? k : k + 1)], v));
		EXPECT_EQ(v, 0.0);
	}
	// The start values are the opposite of what is expected, so a read that succeeds without
	// storing anything still fails the test.
	bool useMatrices = false, useFanBeam = true;
	Eigen::Vector3d centre(1, 1, 1);
	std::vector<double> angles{1};
	std::vector<Eigen::Vector3d> offsets{{1, 2, 3}};
	EXPECT_TRUE(p.param("useMatrices", useMatrices) && useMatrices);
	EXPECT_TRUE(p.param("useFanBeam", useFanBeam) && !useFanBeam);
	EXPECT_TRUE(p.param("isoMatRotCtr", centre) && centre.isZero());
	EXPECT_TRUE(p.param("angles", angles) && angles.empty());
	EXPECT_TRUE(p.param("offsets", offsets) && offsets.empty());
	for (const char* key : {"detSizeX", "detSizeY", "reconSize"})
		EXPECT_EQ(p.paramAttribute(key, "min"), std::optional<std::string>("1")) << key;
	EXPECT_FALSE(p.paramAttribute("sourceDetDistance", "min").has_value());
}

TEST(ConeBeamGeometryConfiguration, ConfigurationRoundTripsAndMinimumIsOnlyAHint)
{
	CT::ConeBeamGeometry g = exampleGeometry();
	// Lies below the "min" attribute of 1 and must still come back as 0.5, because configure does
	// not clamp to that attribute.
	g.detSizeX = 0.5;
	g.angleTilt = -2.25;
	g.isoMatRotCtr = {1, -2, 3};
	g.angles = {0, 1.5, 3};
	g.offsets = {{1, 2, 3}, {-4, 5, 0.125}};
	g.useFanBeam = true;
	g.useMatrices = false;
	Properties p;
	g.configuration(&p);
	CT::ConeBeamGeometry back;
	back.configure(&p);
	for (int k = 0; k < CT::ConeBeamGeometry::numPars(); ++k)
		EXPECT_EQ(back.par(k), g.par(k)) << CT::ConeBeamGeometry::parName(k);
	EXPECT_EQ(back.isoMatRotCtr, g.isoMatRotCtr);
	EXPECT_EQ(back.angles, g.angles);
	EXPECT_EQ(back.offsets, g.offsets);
	EXPECT_TRUE(back.useFanBeam);
	EXPECT_FALSE(back.useMatrices);

	// Empty properties (and none at all) leave every member as it was.
	back.configure(nullptr);
	Properties empty;
	back.configure(&empty);
	EXPECT_EQ(back.detSizeX, 0.5);
	EXPECT_EQ(back.offsets, g.offsets);
}

TEST(ConeBeamGeometryConfiguration, DeprecatedDetOffsetYIsReadOnlyWithoutDetRotation)
{
	const std::string warning = "The deprecated detOffsetY is set. Please remove and replace with a combination of detRotation and reconOffsetZ";
	{
		Log::Capture capture(0);
		Properties p;
		p.setParam("detOffsetY", 3.0);
		CT::ConeBeamGeometry g;
		g.configure(&p);
		// The old value is taken over unchanged as the rotation. Writing the geometry afterwards
		// uses the new key alone, so loading and saving once converts old settings.
		EXPECT_EQ(g.detRotation, 3.0);
		const auto entries = capture.entries("CT.ConeBeamGeometry", Log::Warning);
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries[0].message, warning);
		Properties written;
		g.configuration(&written);
		double rotation = 0;
		EXPECT_TRUE(written.param("detRotation", rotation));
		EXPECT_EQ(rotation, 3.0);
		EXPECT_FALSE(written.hasParam("detOffsetY"));
	}
	{
		Log::Capture capture(0);
		Properties p;
		p.setParam("detRotation", 2.0);
		p.setParam("detOffsetY", 3.0);
		CT::ConeBeamGeometry g;
		g.configure(&p);
		// With both keys present detRotation wins, and the old key is passed over without any log
		// entry.
		EXPECT_EQ(g.detRotation, 2.0);
		EXPECT_TRUE(capture.entries().empty());
	}
}

TEST(ConeBeamGeometryParameters, IndexedBlockCoversTheSeventeenGlobalParameters)
{
	EXPECT_EQ(CT::ConeBeamGeometry::numPars(), 17);
	EXPECT_STREQ(CT::ConeBeamGeometry::parName(0), "Source-Detector Distance");
	EXPECT_STREQ(CT::ConeBeamGeometry::parName(16), "Tilt Angle");
	EXPECT_EQ(CT::ConeBeamGeometry::parName(17), nullptr);
	EXPECT_EQ(CT::ConeBeamGeometry::parName(-1), nullptr);

	CT::ConeBeamGeometry g;
	// The angle list, isoMatRotCtr and useMatrices lie outside the indexed block. They are checked
	// again at the end to show that writing through par leaves them alone.
	g.angles = {5};
	for (int k = 0; k < 17; ++k)
		g.par(k) = 100 + k;
	// Each parameter was set to 100 plus its index, so the value read from a field tells its
	// index: detRotation is 5, angleStart 14, and the three iso offsets are 9 to 11.
	EXPECT_EQ(g.sourceDetDistance, 100);
	EXPECT_EQ(g.detRotation, 105);
	EXPECT_EQ(g.angleStart, 114);
	EXPECT_EQ(g.angleTilt, 116);
	EXPECT_EQ(g.isoOffset(), Eigen::Vector3d(109, 110, 111));
	EXPECT_TRUE(g.isoMatRotCtr.isZero());
	EXPECT_EQ(g.angles, std::vector<double>{5});
	EXPECT_TRUE(g.useMatrices);
}

TEST(ConeBeamGeometryMatrices, WorkedExampleGivesModelMatrixAndClippingPlanes)
{
	CT::ConeBeamGeometry g = exampleGeometry();
	Eigen::Matrix4d expected;
	expected << -1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1;
	EXPECT_LT((g.modelMatrix(0, 2) - expected).norm(), 1e-15);
	EXPECT_TRUE(g.isoMatrix().isIdentity(0));

	// The source sits at world (0, 600, 0) looking along -y; the near plane lies
	// 600 - 250 sqrt(3) / 2 = 383.49 mm from it, the far plane at the detector.
	const double nearPlane = 600 - 250 * std::sqrt(3.0) / 2;
	// 250 * 1.73205 / 2 is 216.51, and 600 - 216.51 is 383.49. The near point tested below
	// therefore has world y = 216.51, while the detector lies at 600 - 1000 = -400.
	EXPECT_NEAR(nearPlane, 383.49, 0.01);
	const Eigen::Matrix4d m = g.matrix(0, 2);
	EXPECT_NEAR(ndc(m, {0, 600 - nearPlane, 0}).z(), -1.0, 1e-12);
	EXPECT_NEAR(ndc(m, {0, -400, 0}).z(), 1.0, 1e-12);
	// The detector corners on the far plane are the corners of the image.
	EXPECT_LT((ndc(m, {-150, -400, 100}) - Eigen::Vector3d(1, 1, 1)).norm(), 1e-12);
	// The model matrix mirrors x, so world x = +150 lands on the image edge at -1. The half sizes
	// 150 and 100 come from the 300 x 200 detector.
	EXPECT_LT((ndc(m, {150, -400, -100}) - Eigen::Vector3d(-1, -1, 1)).norm(), 1e-12);

	// Frame 1 of 2 with a range of 180 degrees looks from the other side.
	g.angleRange = 180;
	// The last of two frames gets the whole range: 180 * 1 / (2 - 1) = 180 degrees.
	EXPECT_LT((g.modelMatrix(1, 2).topLeftCorner<3, 3>() - parametricRotation(180, 0)).norm(), 1e-15);
	// The normalised image counts y in the opposite direction, so row 1 changes sign while row 0
	// stays the same.
	EXPECT_LT((g.matrixWorldToNormalizedImage(1, 2).row(1) + g.matrix(1, 2).row(1)).norm(), 1e-15);
	EXPECT_EQ(g.matrixWorldToNormalizedImage(1, 2).row(0), g.matrix(1, 2).row(0));
}

TEST(ConeBeamGeometryMatrices, FrameAnglesFromRangeAndList)
{
	CT::ConeBeamGeometry g = exampleGeometry();
	g.angleRange = 200;
	// A rotation other than zero makes sure that the frame angle and the detector rotation are
	// combined in the right order.
	g.detRotation = 7;
	struct Case
	{
		std::vector<double> angles;
		int frame, frames;
		double theta;
	};
	// Without a list entry the angle is 200 * frame / (frames - 1), so frame 1 of 5 gives 50. A
	// single frame gives 0 whatever its index, as the divisor would be 0. A list shorter than the
	// scan covers its own frames; frame 3 falls back to 200 * 3 / 4 = 150.
	const Case cases[] = {
		{{}, 0, 1, 0},
		{{}, 3, 1, 0},
		{{}, 4, 5, 200},
		{{}, 1, 5, 50},
		{{}, 7, 5, 350}, // beyond the frame count the equidistant angle continues
		{{10, 20, 30}, 2, 5, 30},
		{{10, 20, 30}, 3, 5, 150},
	};
	for (const auto& c : cases)
	{
		g.angles = c.angles;
		EXPECT_LT((g.modelMatrix(c.frame, c.frames).topLeftCorner<3, 3>() - parametricRotation(c.theta, 7)).norm(), 1e-12)
			<< "frame " << c.frame << " of " << c.frames;
	}
}

TEST(ConeBeamGeometryMatrices, ShiftsOffsetsAndTiltPlaceTheDetectorWindow)
{
	CT::ConeBeamGeometry g = exampleGeometry();
	g.detShearX = 20;
	g.detShearY = -10;
	g.detOffsetX = 15;
	g.angleTilt = 3;
	g.offsets = {{4, 5, 6}};
	// The tilt shifts the window by 600 tan 3 = 31.44 mm at the patient distance; at the detector
	// it is 52.41 mm, which with the shear of -10 gives v = 42.41.
	const double m = 600 * std::tan(3 * kPi / 180);
	const double v = -10 + 1000 * std::tan(3 * kPi / 180);
	const Eigen::Matrix4d model = g.modelMatrix(0, 1);
	// The window part is (15 - 10, 31.44 - 21.20, 0) = (5, 10.24, 0). The frame offset (4, 5, 6)
	// is given in world axes and becomes (-4, 6, 5) after rotation, so the sum is (1, 16.24, 5).
	const Eigen::Vector3d expectedShift = Eigen::Vector3d(15 - 10, m - v / 2, 0) + parametricRotation(0, 0) * Eigen::Vector3d(4, 5, 6);
	EXPECT_LT((model.block<3, 1>(0, 3) - expectedShift).norm(), 1e-12);

	// Points on the principal ray (the eye axis of the frustum) map to the foot of the perpendicular
	// from the source, which perpSourceProjectionToDetector gives in normalised detector units.
	const Eigen::Vector2d foot = g.perpSourceProjectionToDetector();
	// This gives x = 0.433 and y = 0.288. detOffsetX does not enter, since it moves the model and
	// not the window around the principal ray.
	EXPECT_NEAR(foot.x(), 0.5 - 20.0 / 300, 1e-15);
	EXPECT_NEAR(foot.y(), 0.5 - v / 200, 1e-15);
	// Cancels the half shifts of -10 and -v / 2 inside the model matrix and moves the source to
	// the origin, so the principal ray becomes the negative z axis.
	const Eigen::Matrix4d eye = translationBy({10, v / 2, -600}) * model;
	// One depth lies in front of the rotation centre at 600 and one behind it. Both must hit the
	// same detector point, which holds only on the principal ray.
	for (double depth : {400.0, 700.0})
	{
		const Eigen::Vector3d world = (eye.inverse() * Eigen::Vector4d(0, 0, -depth, 1)).head<3>();
		const Eigen::Vector3d c = ndc(g.matrix(0, 1), world);
		EXPECT_LT(((c.head<2>() + Eigen::Vector2d::Ones()) / 2 - foot).norm(), 1e-12) << depth;
	}
}

TEST(ConeBeamGeometryMatrices, StoredMatricesAndCorrectionsApplyWhereTheyCoverTheFrame)
{
	CT::ConeBeamGeometry g = exampleGeometry();
	std::mt19937 rng(11);
	const Eigen::Matrix4d stored0 = randomRigid(rng), stored1 = randomRigid(rng);
	// Copied before any matrices are stored, so it stays the purely parametric reference for the
	// rest of the test.
	CT::ConeBeamGeometry parametric = g;
	g.projectionMatrices = {stored0, stored1};
	for (int i = 0; i < 4; ++i)
	{
		// Stored projection matrices take the place of the projection only. The model matrix must
		// stay exactly equal, and frames 2 and 3, which have no stored matrix, must match the
		// parametric result.
		EXPECT_EQ(g.modelMatrix(i, 4), parametric.modelMatrix(i, 4)) << i;
		if (i < 2)
			EXPECT_LT((g.matrix(i, 4) - g.projectionMatrices[size_t(i)] * parametric.modelMatrix(i, 4)).norm(), 1e-12) << i;
		else
			EXPECT_EQ(g.matrix(i, 4), parametric.matrix(i, 4)) << i;
	}
	g.useMatrices = false;
	EXPECT_EQ(g.matrix(0, 4), parametric.matrix(0, 4));

	// Detector corrections and key-frame iso-matrices act only while useFramePars is set.
	const Eigen::Matrix4d detector = randomRigid(rng, 5), key = randomRigid(rng, 5), perFrame = randomRigid(rng, 5);
	g.framePars.setDetMatrix(1, detector);
	g.framePars.addIsoMatrix(0, key, false);
	g.frameIsoMatrices = {Eigen::Matrix4d::Identity(), perFrame};
	g.reconOffsetX = 12;
	g.reconRotY = 30;
	const Eigen::Matrix4d S = g.isoMatrix();
	// The reference never received reconOffsetX or reconRotY, so B is free of the iso part and S
	// can appear as a separate factor.
	const Eigen::Matrix4d B = parametric.modelMatrix(1, 4);
	// Read from the right, a world point passes the global iso matrix, the per-frame one, the key
	// frame, the parametric pose and last the detector correction. The single key at frame 0 also
	// holds for frame 1.
	EXPECT_LT((g.modelMatrix(1, 4) - detector * B * key * perFrame * S).norm(), 1e-9);
	g.useFramePars = false;
	EXPECT_LT((g.modelMatrix(1, 4) - B * perFrame * S).norm(), 1e-9);
}

TEST(ConeBeamGeometryIso, SetAndGetRoundTripOverRandomRigidMotions)
{
	std::mt19937 rng(2024);
	for (const Eigen::Vector3d& centre : {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(30, -40, 12)})
		for (int k = 0; k < 100; ++k)
		{
			CT::ConeBeamGeometry g;
			g.isoMatRotCtr = centre;
			const Eigen::Matrix4d m = randomRigid(rng);
			g.setIsoMatrix(m);
			EXPECT_LT((g.isoMatrix() - m).norm(), 1e-9);
			// A rigid matrix can have more than one set of angles. Comparing the six parameters,
			// and not just the matrix, shows that a second pass keeps the set found by the first.
			const double before[] = {g.reconOffsetX, g.reconOffsetY, g.reconOffsetZ, g.reconRotX, g.reconRotY, g.angleStart};
			g.setIsoMatrix(g.isoMatrix());
			const double after[] = {g.reconOffsetX, g.reconOffsetY, g.reconOffsetZ, g.reconRotX, g.reconRotY, g.angleStart};
			for (int j = 0; j < 6; ++j)
				EXPECT_NEAR(after[j], before[j], 1e-9);
		}
}

TEST(ConeBeamGeometryIso, RotationCentreAndTranslateFirstOrder)
{
	CT::ConeBeamGeometry g;
	g.isoMatRotCtr = {10, 20, 30};
	EXPECT_TRUE(g.isoMatrix().isIdentity(1e-15));
	g.reconRotX = 25;
	g.angleStart = 70;
	// With zero offsets the rotations turn about the centre, so the centre itself must stay where
	// it is.
	EXPECT_LT((g.isoMatrix() * Eigen::Vector4d(10, 20, 30, 1) - Eigen::Vector4d(10, 20, 30, 1)).norm(), 1e-12);

	// Without a centre the volume is translated first and rotated afterwards.
	CT::ConeBeamGeometry h;
	h.setIsoOffset({5, 0, 0});
	h.angleStart = 90;
	// The origin moves to (5, 0, 0) and the 90 degree turn about z takes it to (0, 5, 0). Rotating
	// first would have left it at (5, 0, 0).
	EXPECT_LT((h.isoMatrix() * Eigen::Vector4d(0, 0, 0, 1) - Eigen::Vector4d(0, 5, 0, 1)).norm(), 1e-12);
	EXPECT_EQ(h.isoOffset(), Eigen::Vector3d(5, 0, 0));
}

TEST(ConeBeamGeometryFrames, RedundantFrameOfThreePartAcquisition)
{
	CT::ConeBeamGeometry g;
	g.sourceDetDistance = 1000;
	g.detSizeX = 400;
	g.angles.assign(156, 0.0);
	EXPECT_EQ(g.redundantFrame(10), -1) << "fewer than 157 angles";
	// 1000 frames: part 1 at 0..155, part 2 at 156..848, part 3 from 849 on.
	g.angles.assign(1000, 500.0);
	// The filler angle 500 equals 140 after reduction by 360, far from the targets 190, 225, 33
	// and 77, so only the entries set here can match.
	g.angles[20] = 10;                       // part 1, i <= 70: looks in part 3 for 190
	g.angles[900] = 190.4;                   // the match
	g.angles[950] = 190.2;                   // closer, but searched in ascending order: the best wins
	g.angles[100] = 45;                      // part 1, i >= 71: looks in part 2 for 225
	g.angles[300] = 225.5;
	g.angles[160] = 33;                      // part 2 at i <= 180: no offset; candidates more than 10 frames later
	g.angles[165] = 33;                      // too close
	g.angles[200] = 393.2;                   // fmod 33.2
	g.angles[960] = 77;                      // part 3
	g.angles[965] = 77;                      // too close
	g.angles[975] = 77.9;
	EXPECT_EQ(g.redundantFrame(20), 950);
	EXPECT_EQ(g.redundantFrame(100), 300);
	EXPECT_EQ(g.redundantFrame(160), 200);
	EXPECT_EQ(g.redundantFrame(960), 975);
	EXPECT_EQ(g.redundantFrame(1000), -1);
	EXPECT_EQ(g.redundantFrame(-1), -1);
	// 78.5 - 77 is 1.5 degrees, whereas the earlier 77.9 was 0.9 away and still accepted. Frame
	// 965 has the same angle but is only 5 frames later.
	g.angles[975] = 78.5; // one degree or more away: none
	EXPECT_EQ(g.redundantFrame(960), -1);
}

TEST(ConeBeamGeometryMotion, RelativeDetectorAndIsoTransformsAreInverse)
{
	CT::ConeBeamGeometry g = exampleGeometry();
	g.angleRange = 200;
	g.reconOffsetY = 14;
	g.reconRotX = 10;
	std::mt19937 rng(4);
	const Eigen::Matrix4d m = randomRigid(rng, 20);
	EXPECT_LT((g.isoToRelativeDetector(3, 10, g.relativeDetectorToIso(3, 10, m)) - m).norm(), 1e-9);
	EXPECT_LT((g.relativeDetectorToIso(3, 10, Eigen::Matrix4d::Identity()) - Eigen::Matrix4d::Identity()).norm(), 1e-12);
	CT::ConeBeamGeometry plain = exampleGeometry();
	const Eigen::Matrix4d mm = plain.modelMatrix(2, 10);
	// Without iso parameters the conversion is a plain conjugation: go to detector space, apply
	// the motion there and come back.
	EXPECT_LT((plain.relativeDetectorToIso(2, 10, m) - mm.inverse() * m * mm).norm(), 1e-9);
}

TEST(ConeBeamGeometryMotion, MatricesToMotionKeepsTheStoredDescription)
{
	CT::ConeBeamGeometry g = exampleGeometry();
	g.angleRange = 180;
	g.detShearX = 6;
	g.detShearY = -4;
	g.angleTilt = 1;
	g.reconOffsetZ = 9;
	g.angleStart = 40;
	std::mt19937 rng(8);
	const int n = 6;
	// The argument is computed before the push, so the list holds just frames 0 to i - 1 while the
	// model matrix of frame i is requested.
	for (int i = 0; i < n; ++i)
		g.modelMatrices.push_back(randomRigid(rng, 50) * g.modelMatrix(i, n));
	// As after a matrix load: corrections switched off.
	g.useFramePars = false;
	// Must be collected before matricesToMotion, which changes the flags that modelMatrix depends
	// on.
	std::vector<Eigen::Matrix4d> stored;
	for (int i = 0; i < n; ++i)
		stored.push_back(g.modelMatrix(i, n));
	// 1000 tan 1 is 17.46, so T shifts by (3, 6.73, -600): half of each window shift, and the
	// patient distance along the viewing axis.
	const double tilt = std::tan(1 * kPi / 180) * 1000;
	const Eigen::Matrix4d T = translationBy({3, (tilt - 4) / 2, -600});

	g.matricesToMotion();
	EXPECT_FALSE(g.useMatrices);
	EXPECT_TRUE(g.useFramePars) << "the key frames must act once the stored matrices are off";
	ASSERT_EQ(g.framePars.isoFrames(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
	// Taken after the conversion, when useMatrices is already off. Dropping the key frames and the
	// iso matrix as well leaves the bare parametric pose B'_i.
	CT::ConeBeamGeometry parametric = g;
	parametric.useFramePars = false;
	parametric.setIsoMatrix(Eigen::Matrix4d::Identity());
	for (int i = 0; i < n; ++i)
	{
		// The key frame is (T B'_i)^-1 A'_i with A'_i the stored and B'_i the parametric model matrix.
		const Eigen::Matrix4d expectedKey = (T * parametric.modelMatrix(i, n)).inverse() * g.modelMatrices[size_t(i)];
		EXPECT_LT((g.framePars.isoMatrices()[size_t(i)] - expectedKey).norm(), 1e-9) << i;
		// The motion reproduces the stored model matrix.
		EXPECT_LT((T * g.modelMatrix(i, n) - stored[size_t(i)]).norm(), 1e-9) << i;
	}

	// Detector corrections and tracked poses that were off while the stored matrices described the
	// frames are taken out of the key frames once they act.
	CT::ConeBeamGeometry tracked = exampleGeometry();
	// Keeps the corrections added below out of the reference poses, which are read before the
	// conversion.
	tracked.useFramePars = false;
	auto* sequence = new TrackingSequence;
	for (int i = 0; i < n; ++i)
	{
		tracked.modelMatrices.push_back(g.modelMatrices[size_t(i)]);
		sequence->add(randomRigid(rng, 20));
		tracked.framePars.setDetMatrix(i, randomRigid(rng, 5));
	}
	tracked.framePars.setTrackingSequence(sequence, 0, 0);
	std::vector<Eigen::Matrix4d> trackedStored;
	for (int i = 0; i < n; ++i)
		trackedStored.push_back(tracked.modelMatrix(i, n));
	tracked.matricesToMotion();
	// This geometry has no shear or tilt, so the shift reduces to the patient distance.
	const Eigen::Matrix4d shift = translationBy({0, 0, -600});
	for (int i = 0; i < n; ++i)
		EXPECT_LT((shift * tracked.modelMatrix(i, n) - trackedStored[size_t(i)]).norm(), 1e-9) << i;

	// Without stored model matrices only the key frames go; useMatrices keeps its value.
	CT::ConeBeamGeometry none = exampleGeometry();
	none.framePars.addIsoMatrix(3, Eigen::Matrix4d::Identity(), false);
	none.matricesToMotion();
	EXPECT_TRUE(none.framePars.isoFrames().empty());
	EXPECT_TRUE(none.useMatrices);
}
