// The control-point motion model: parameter counts, interpolation of the pose values, fitting,
// and the frame count kept through a configuration.
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/MotionModel.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <random>

using namespace Kestrion;

namespace
{
	// The model's settings as plain values. The cases fill them by position, so changing the order
	// of the fields silently changes the cases: {3, false, true, false, true} sets linkLast
	// through its fifth value.
	struct Settings
	{
		// Inner control points only; the first and the last come on top, so 3 can mean up to 5
		// poses.
		int numControlPoints = 3;
		bool useFirst = true;
		bool useLast = true;
		// Adds one location parameter for each inner control point, after all the poses.
		bool optimizePositions = false;
		// The last control point repeats the pose before it and takes no parameters.
		bool linkLast = false;
		// Frames hold the pose of the control point before them instead of blending towards the
		// next.
		bool blockMode = false;
	};

	void apply(MotionModel& m, const Settings& s)
	{
		m.p_numControlPoints.setValue(s.numControlPoints);
		m.p_useFirstControlPoint.setValue(s.useFirst);
		m.p_useLastControlPoint.setValue(s.useLast);
		m.p_optimizeCPPositions.setValue(s.optimizePositions);
		m.p_linkLastCPWithPrevious.setValue(s.linkLast);
		m.p_blockMode.setValue(s.blockMode);
	}

	/// Three inner control points with translation x 10, 20, 30 mm and angle 3 (about z) 2, 4, 6 degrees.
	std::vector<double> innerPoses(int leading = 0, int trailing = 0)
	{
		// Each pose takes six values in control point order: three translations, then three angles
		// in degrees. Leading and trailing zero poses make room for a first and a last control
		// point that have their own.
		std::vector<double> v(size_t(6 * leading), 0.0);
		for (int j = 0; j < 3; ++j)
		{
			const std::vector<double> pose = {10.0 * (j + 1), 0, 0, 0, 0, 2.0 * (j + 1)};
			v.insert(v.end(), pose.begin(), pose.end());
		}
		v.resize(v.size() + size_t(6 * trailing), 0.0);
		return v;
	}

	/// The expected transformation: translation x and a turn about z, built without the Pose functions.
	Eigen::Matrix4d expected(double tx, double degreesZ)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degreesZ * EIGEN_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		m(0, 3) = tx;
		return m;
	}
}

TEST(MotionModel, ParameterCountsFollowTheSettings)
{
	struct Case
	{
		Settings settings;
		int b, c;
	};
	const Case cases[] = {
		{{}, 5, 0},
		{{3, true, true, true}, 5, 3},
		{{3, false, true, false, true}, 3, 0}, // last control point linked: no pose of its own
		{{2, false, false, true}, 2, 2},
		{{0, false, false}, 0, 0},
	};
	for (const auto& c : cases)
	{
		MotionModel m(4);
		apply(m, c.settings);
		EXPECT_EQ(m.numberOfControlPointsToOptimize(), c.b);
		EXPECT_EQ(m.numberOfControlPointLocationsToOptimize(), c.c);
		// Six values per pose and one per location: the second case gives 6 * 5 + 3 = 33.
		EXPECT_EQ(m.numberOfParameters(), 6 * c.b + c.c);
	}
}

TEST(MotionModel, FramesInterpolateBetweenControlPoints)
{
	// Nine frames at t = f / 8; inner control points at 0.25, 0.5, 0.75 (frames 2, 4, 6); the ends
	// are fixed to the identity unless a setting says otherwise.
	struct Case
	{
		const char* what;
		Settings settings;
		std::vector<double> parameters;
		std::vector<double> tx; // per frame; the angle about z is tx / 5
	};
	// Frame 1 lies halfway between the first two control points: 5 from 0 and 10, or 25 when the
	// first has 40. Block mode keeps 0 there and 30 at frame 7, reaching the end pose only at
	// frame 8. With the last point linked, frames 6 to 8 all stay at 30.
	const Case cases[] = {
		{"linear, fixed ends", {3, false, false}, innerPoses(), {0, 5, 10, 15, 20, 25, 30, 15, 0}},
		{"block mode", {3, false, false, false, false, true}, innerPoses(), {0, 0, 10, 10, 20, 20, 30, 30, 0}},
		{"last linked", {3, false, true, false, true}, innerPoses(), {0, 5, 10, 15, 20, 25, 30, 30, 30}},
		{"own first and last", {3, true, true}, [] {
			 auto v = innerPoses(1, 1);
			 v[0] = 40, v[5] = 8;	// first: 40 mm, 8 degrees
			 // The last pose is the fifth and starts at 4 * 6 = 24. Both end poses keep the angle
			 // at a fifth of the translation, as the check below expects.
			 v[24] = 20, v[29] = 4; // last: 20 mm, 4 degrees
			 return v;
		 }(),
			{40, 25, 10, 15, 20, 25, 30, 25, 20}},
	};
	for (const auto& c : cases)
	{
		MotionModel m(9);
		// The settings come first, because they decide how many values applyParameters accepts.
		apply(m, c.settings);
		ASSERT_TRUE(m.applyParameters(c.parameters)) << c.what;
		ASSERT_EQ(m.transformations().size(), 9u);
		for (int f = 0; f < 9; ++f)
			EXPECT_TRUE(m.transformations()[size_t(f)].isApprox(expected(c.tx[size_t(f)], c.tx[size_t(f)] / 5.0), 1e-12)) << c.what << " frame " << f;
	}
}

TEST(MotionModel, OptimisedLocationsAndInactivePoseValues)
{
	MotionModel m(9);
	apply(m, {3, false, false, true});
	auto v = innerPoses();
	v.insert(v.end(), {0.5, 0.25, 0.75}); // the first inner control point now sits in the middle
	// Value 5 of each pose is the angle about z. It stays in the vector, but the model must ignore
	// it, so the expected angles are 0.
	m.activeDofs()[5] = false;
	ASSERT_TRUE(m.applyParameters(v));
	// The poses 10, 20, 30 now sit at 0.5, 0.25, 0.75. Frame 2 at t = 0.25 gets 20, frame 4 gets
	// 10 and frame 3 their mean, so interpolation goes by location and not by index.
	EXPECT_TRUE(m.transformations()[2].isApprox(expected(20, 0), 1e-12));
	EXPECT_TRUE(m.transformations()[4].isApprox(expected(10, 0), 1e-12));
	EXPECT_TRUE(m.transformations()[3].isApprox(expected(15, 0), 1e-12));
	// Locations come back in parameter order, unsorted, and without the ends, since neither end
	// has a pose of its own here.
	EXPECT_EQ(m.controlPointLocations(), (std::vector<double>{0.5, 0.25, 0.75}));
}

TEST(MotionModel, BadParameterVectorsChangeNothing)
{
	MotionModel m(5);
	// Ones instead of zeros, so that a rejected vector of zeros applied by mistake would change
	// the matrices.
	ASSERT_TRUE(m.applyParameters(std::vector<double>(30, 1.0)));
	const auto before = m.transformations();
	Log::Capture log;
	EXPECT_FALSE(m.applyParameters(std::vector<double>(29, 0.0)));
	std::vector<double> withNaN(30, 0.0);
	// The bad value is in the second pose, so the whole vector has to be checked before the first
	// pose is taken over.
	withNaN[7] = std::nan("");
	EXPECT_FALSE(m.applyParameters(withNaN));
	EXPECT_EQ(m.transformations(), before);
	EXPECT_EQ(log.entries("MotionModel", Log::Error).size(), 2u);
}

TEST(MotionModel, FitRecoversTheParametersThatMadeTheFrames)
{
	std::mt19937 rng(5);
	std::uniform_real_distribution<double> u(-10.0, 10.0);
	// With 17 frames at t = f / 16, the control points at quarters fall exactly on frames 0, 4, 8,
	// 12 and 16, which lets the fit recover them almost to rounding.
	MotionModel source(17);
	std::vector<double> truth(30);
	for (double& x : truth)
		x = u(rng);
	ASSERT_TRUE(source.applyParameters(truth));

	MotionModel fitted(3); // the frame count follows the list
	ASSERT_TRUE(fitted.fit(source.transformations(), false));
	EXPECT_EQ(fitted.numFrames(), 17);
	const auto found = fitted.currentParameters();
	ASSERT_EQ(found.size(), truth.size());
	for (size_t k = 0; k < truth.size(); ++k)
		EXPECT_NEAR(found[k], truth[k], 1e-9) << k;
	for (int f = 0; f < 17; ++f)
		EXPECT_TRUE(fitted.transformations()[size_t(f)].isApprox(source.transformations()[size_t(f)], 1e-12));

	// No motion fits to zero parameters.
	ASSERT_TRUE(fitted.fit(MotionModel::MatrixList(6, Eigen::Matrix4d::Identity()), false));
	// The same model held random poses before, so this also shows that a fit leaves nothing of the
	// earlier one.
	for (double x : fitted.currentParameters())
		EXPECT_NEAR(x, 0.0, 1e-12);
}

TEST(MotionModel, FitKeepsOrResetsTheLocations)
{
	MotionModel m(9);
	apply(m, {3, true, true, true});
	auto v = std::vector<double>(30, 0.0);
	v.insert(v.end(), {0.2, 0.45, 0.8});
	ASSERT_TRUE(m.applyParameters(v));
	ASSERT_TRUE(m.fit(m.transformations(), true));
	// True keeps the inner locations, false spreads them evenly again. The ends at 0 and 1 are
	// listed here because both have poses of their own.
	EXPECT_EQ(m.controlPointLocations(), (std::vector<double>{0.0, 0.2, 0.45, 0.8, 1.0}));
	ASSERT_TRUE(m.fit(m.transformations(), false));
	EXPECT_EQ(m.controlPointLocations(), (std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
	Log::Capture log;
	MotionModel::MatrixList bad(3, Eigen::Matrix4d::Identity());
	bad[1](0, 3) = std::nan("");
	EXPECT_FALSE(m.fit(bad, false));
	// The refused list had 3 matrices; the count of 9 shows that it was checked before anything
	// was resized.
	EXPECT_EQ(m.numFrames(), 9);
}

TEST(MotionModel, ConfigurationKeepsTheFrameCount)
{
	MotionModel m(12);
	m.p_numControlPoints.setValue(4);
	Properties p;
	m.configuration(&p);

	MotionModel loaded(1);
	int changes = 0;
	loaded.signalParametersChanged.connect([&] { ++changes; });
	loaded.configure(&p);
	EXPECT_EQ(loaded.numFrames(), 12);
	EXPECT_EQ(loaded.transformations().size(), 12u);
	EXPECT_EQ(loaded.p_numControlPoints.value(), 4);
	EXPECT_EQ(changes, 2); // the setting, then the frame count

	changes = 0;
	loaded.configure(&p);
	// Loading equal values again is no change and must not signal.
	EXPECT_EQ(changes, 0);

	MotionModel copy(loaded);
	EXPECT_EQ(copy.numFrames(), 12);
	EXPECT_EQ(copy.p_numControlPoints.value(), 4);
	// The copy lists its six settings once; taking over the source's list besides registering its
	// own would give twelve.
	EXPECT_EQ(copy.parameters().size(), 6u);
}
