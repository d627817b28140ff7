// The pose link of projection sets: which sets it moves, and how it moves them.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamPoseLink.h"
#include "data/DetectorDataComponent.h"
#include "data/PerFrameGeometry.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "host/core/LogCapture.h"
#include "tests/data/ConeBeamMetadataTestSets.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	const char* const kLegacyRefusal = "LinkPose does not support legacy cone beam geometry. Please update the geometry to the new format.";

	Eigen::Matrix4d worldToDetectorOf(const SharedImageSet& set, int i) { return DetectorDataComponent::get(set, i)->p_matrixWorldToDetector.value(); }

	void setDetector(SharedImageSet& set, int i, const Eigen::Matrix4d& m) { DetectorDataComponent::get(set, i)->p_matrixWorldToDetector.setValue(m); }

	Eigen::Matrix4d rigid(double degrees, const Eigen::Vector3d& axis, const Eigen::Vector3d& shift)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * 3.14159265358979323846 / 180.0, axis.normalized()).toRotationMatrix();
		m.block<3, 1>(0, 3) = shift;
		return m;
	}

	struct CountingLink : LinkPose
	{
		void onPoseChanged(const Data* data) override
		{
			++calls;
			last = data;
		}
		int calls = 0;
		const Data* last = nullptr;
	};
}

TEST(ConeBeamPoseLink, AppliesOnlyToPerFrameSetsWithDetectorsOnEveryFrame)
{
	const auto handler = coneBeamPoseLinkHandler();
	Log::Capture capture;
	EXPECT_FALSE(handler.applies(nullptr));
	SharedImageSet plain;
	EXPECT_FALSE(handler.applies(&plain));

	auto legacy = TestSets::projectionSet(3);
	EXPECT_FALSE(handler.applies(legacy.get()));
	EXPECT_FALSE(handler.applies(legacy.get()));
	EXPECT_EQ(capture.count(kLegacyRefusal), 2u);
	EXPECT_EQ(capture.entries("LinkPose", Log::Error).size(), 2u);

	auto set = TestSets::trajectorySet(3);
	EXPECT_TRUE(handler.applies(set.get()));
	EXPECT_FALSE(handler.applies(TestSets::perFrameSet(0).get()));
	set->mutableComponents(1).remove(DetectorDataComponent::get(*set, 1));
	EXPECT_FALSE(handler.applies(set.get()));
	EXPECT_EQ(capture.count("LinkPose needs a CT.Detector component on every frame of a cone beam set."), 1u);
}

TEST(ConeBeamPoseLink, SetMovesEveryFrameRigidly)
{
	const auto handler = coneBeamPoseLinkHandler();
	auto set = TestSets::trajectorySet(5);
	std::vector<Eigen::Matrix4d> before;
	std::vector<Eigen::Vector3d> sourcesBefore;
	for (int i = 0; i < 5; ++i)
	{
		before.push_back(worldToDetectorOf(*set, i));
		sourcesBefore.push_back(GeometryUtils::sourcePositionWorld(*set, i));
	}
	const Eigen::Matrix4d m = rigid(25.0, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, -4, 7)) * before[0];
	handler.set(set.get(), m);
	EXPECT_EQ(handler.get(set.get()), m);

	// Every frame moves by the same rigid motion of the world: relative poses, and the distances
	// between the source positions, stay as they were.
	const Eigen::Matrix4d t = before[0].inverse() * m;
	for (int i = 1; i < 5; ++i)
	{
		EXPECT_TRUE(worldToDetectorOf(*set, i).isApprox(before[i] * t, 1e-12)) << i;
		EXPECT_TRUE((worldToDetectorOf(*set, i) * worldToDetectorOf(*set, 0).inverse()).isApprox(before[i] * before[0].inverse(), 1e-12)) << i;
		EXPECT_NEAR((GeometryUtils::sourcePositionWorld(*set, i) - GeometryUtils::sourcePositionWorld(*set, 0)).norm(), (sourcesBefore[i] - sourcesBefore[0]).norm(), 1e-9);
	}
}

TEST(ConeBeamPoseLink, TranslationOfAnIdentityFrameZero)
{
	const auto handler = coneBeamPoseLinkHandler();
	auto set = TestSets::perFrameSet(3);
	setDetector(*set, 1, rigid(30, Eigen::Vector3d::UnitZ(), Eigen::Vector3d(0, 5, 0)));
	setDetector(*set, 2, rigid(-60, Eigen::Vector3d::UnitY(), Eigen::Vector3d(1, 0, 2)));
	const Eigen::Matrix4d d1 = worldToDetectorOf(*set, 1), d2 = worldToDetectorOf(*set, 2);
	const Eigen::Matrix4d m = rigid(0, Eigen::Vector3d::UnitX(), Eigen::Vector3d(10, 0, 0));
	handler.set(set.get(), m);
	EXPECT_EQ(worldToDetectorOf(*set, 0), m);
	EXPECT_EQ(worldToDetectorOf(*set, 1), d1 * m);
	EXPECT_EQ(worldToDetectorOf(*set, 2), d2 * m);

	// Setting the current pose again changes nothing and announces nothing for frame 0.
	int signals = 0;
	DetectorDataComponent::get(*set, 0)->p_matrixWorldToDetector.signalValueChanged.connect([&] { ++signals; });
	handler.set(set.get(), m);
	EXPECT_EQ(signals, 0);
}

TEST(ConeBeamPoseLink, SingularOrNonFiniteMatricesAreRefused)
{
	const auto handler = coneBeamPoseLinkHandler();
	auto set = TestSets::trajectorySet(3);
	const Eigen::Matrix4d d1 = worldToDetectorOf(*set, 1);
	Log::Capture capture;
	handler.set(set.get(), Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN()));
	setDetector(*set, 0, Eigen::Matrix4d::Zero());
	handler.set(set.get(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(capture.count("LinkPose cannot move a cone beam set with a singular or non-finite detector matrix."), 2u);
	EXPECT_EQ(worldToDetectorOf(*set, 1), d1);
	EXPECT_EQ(worldToDetectorOf(*set, 0), Eigen::Matrix4d::Zero());
}

TEST(ConeBeamPoseLink, ConnectionCallsTheLinkOnDetectorChanges)
{
	const auto handler = coneBeamPoseLinkHandler();
	auto set = TestSets::trajectorySet(2);
	auto link = std::make_unique<CountingLink>();
	auto connection = handler.connect(link.get(), set.get(), &LinkPose::onPoseChanged);
	ASSERT_NE(connection, nullptr);
	handler.set(set.get(), rigid(0, Eigen::Vector3d::UnitX(), Eigen::Vector3d(0, 0, 3)) * worldToDetectorOf(*set, 0));
	EXPECT_EQ(link->calls, 1);
	EXPECT_EQ(link->last, set.get());
	// The connection ends with the link.
	link.reset();
	handler.set(set.get(), Eigen::Matrix4d::Identity());
}
