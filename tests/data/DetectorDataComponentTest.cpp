// Per-frame detector and source components and the detector properties of a set.
#include "data/DetectorDataComponent.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "data/SourceDataComponent.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	std::unique_ptr<SharedImageSet> threeFrames() { return TestSupport::makeSet(3, ImageDescriptor(PixelType::Float, 4, 4)); }
}

// Expects a fresh detector to hold an exact identity matrix (precision 0) with index and range at
// -1, and a fresh source to sit at the origin. Later tests rely on these defaults: they change one
// field and leave the rest.
TEST(DetectorDataComponent, DefaultsAndIds)
{
	DetectorDataComponent detector;
	SourceDataComponent source;
	EXPECT_EQ(detector.id(), "CT.Detector");
	EXPECT_EQ(source.id(), "CT.Source");
	EXPECT_TRUE(detector.p_matrixWorldToDetector.value().isIdentity(0.0));
	EXPECT_EQ(detector.p_persistentIndexAndRange.value(), Eigen::Vector2i(-1, -1));
	EXPECT_EQ(source.p_locationSourceInDetectorSpace.value(), Eigen::Vector3d::Zero());
}

// Brackets the matrix tolerance from both sides: against an identity, 1e-14 in one element must
// still count as equal and 1e-9 must not. Index and range are integers, so {0, 3} against the
// default {-1, -1} is a plain difference.
TEST(DetectorDataComponent, RelativeEquality)
{
	struct Case
	{
		const char* what;
		double delta;            // added to element (0, 1) of the identity
		Eigen::Vector2i indexB;  // index and range of the second component
		bool equal;
	};
	const Case cases[] = {
		{"tiny difference", 1e-14, {-1, -1}, true},
		{"large difference", 1e-9, {-1, -1}, false},
		{"other index", 0.0, {0, 3}, false},
		{"NaN", std::numeric_limits<double>::quiet_NaN(), {-1, -1}, false},
	};
	for (const auto& c : cases)
	{
		// a keeps its defaults, so delta 0 with indexB {-1, -1} would give two equal components;
		// each row departs from that in one field.
		DetectorDataComponent a, b;
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 1) = c.delta;
		b.p_matrixWorldToDetector.setValue(m);
		b.p_persistentIndexAndRange.setValue(c.indexB);
		// NaN compares unequal even to itself, so a matrix holding one must not pass as equal.
		// Both operator== and equals() are checked, which keeps the two from drifting apart.
		EXPECT_EQ(a == b, c.equal) << c.what;
		EXPECT_EQ(a.equals(b), c.equal) << c.what;
	}
}

// A relative tolerance shrinks with the length of the vectors: at the origin nothing is left of
// it, so 1e-100 already counts as different. At a length of about 1000 the factor 1 + 1e-14 moves
// z by about 1e-11, which must still be equal.
TEST(SourceDataComponent, OriginEqualsOnlyOrigin)
{
	SourceDataComponent origin, otherOrigin, near;
	near.p_locationSourceInDetectorSpace.setValue(Eigen::Vector3d(0, 0, 1e-100));
	EXPECT_TRUE(origin == otherOrigin);
	EXPECT_FALSE(origin == near);
	SourceDataComponent a, b;
	a.p_locationSourceInDetectorSpace.setValue(Eigen::Vector3d(1, 2, -1000));
	b.p_locationSourceInDetectorSpace.setValue(Eigen::Vector3d(1, 2, -1000 * (1 + 1e-14)));
	EXPECT_TRUE(a == b);
}

// get() is a pure lookup: frame 1 gives null until getOrCreate() has attached a component, and
// frame 0 is still null afterwards. A repeated getOrCreate() must hand back the same pointer, not
// a replacement.
TEST(DetectorDataComponent, GetOrCreatePerFrameAndRange)
{
	auto set = threeFrames();
	EXPECT_EQ(DetectorDataComponent::get(*set, 1), nullptr);
	DetectorDataComponent* created = DetectorDataComponent::getOrCreate(*set, 1);
	ASSERT_NE(created, nullptr);
	EXPECT_EQ(DetectorDataComponent::getOrCreate(*set, 1), created);
	EXPECT_EQ(DetectorDataComponent::get(*set, 1), created);
	EXPECT_EQ(DetectorDataComponent::get(*set, 0), nullptr);
	// Indices outside the set are neither read nor written.
	EXPECT_EQ(DetectorDataComponent::get(*set, 3), nullptr);
	EXPECT_EQ(DetectorDataComponent::getOrCreate(*set, -1), nullptr);
	EXPECT_EQ(SourceDataComponent::getOrCreate(*set, 7), nullptr);
	// Index 2 is the last valid one of three frames. The component must exist before the next
	// check, or the const and non-const lookups would agree trivially on null.
	ASSERT_NE(SourceDataComponent::getOrCreate(*set, 2), nullptr);
	EXPECT_EQ(SourceDataComponent::get(static_cast<const SharedImageSet&>(*set), 2), SourceDataComponent::get(*set, 2));
}

TEST(DetectorDataComponent, CloneAssignAndConfigurationRoundTrip)
{
	DetectorDataComponent a;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// 1/3 has no finite decimal form, and the matrix is compared exactly after the round trip, so
	// a stored form that drops digits would fail.
	m.block<3, 1>(0, 3) = Eigen::Vector3d(1.0 / 3.0, -2, 300);
	a.p_matrixWorldToDetector.setValue(m);
	a.p_persistentIndexAndRange.setValue(Eigen::Vector2i(4, 9));

	auto clone = a.clone();
	EXPECT_TRUE(clone->equals(a));
	DetectorDataComponent assigned;
	ASSERT_TRUE(assigned.assign(a));
	EXPECT_TRUE(assigned == a);

	Properties p;
	a.configuration(&p);
	DetectorDataComponent read;
	read.configure(&p);
	EXPECT_EQ(read.p_matrixWorldToDetector.value(), m);
	EXPECT_EQ(read.p_persistentIndexAndRange.value(), Eigen::Vector2i(4, 9));
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"matrixWorldToDetector", "persistentIndexAndRange"}));
}

// Properties that differ in radius alone count as equal, so == cannot be used to detect a changed
// radius. Curvature and curved offsets do count, the offsets by content: two separately built
// vectors holding (1, 2) match.
TEST(DetectorPropertiesDataComponent, EqualityIgnoresRadius)
{
	using D = DetectorPropertiesDataComponent;
	D a, b;
	b.p_radius.setValue(std::vector<float>{500.f});
	EXPECT_TRUE(a == b);
	b.p_curvature.setValue(D::CYLINDRICAL);
	EXPECT_FALSE(a == b);
	D c, d;
	c.p_curvedOffsets.setValue(std::vector<Eigen::Vector2d>{{1, 2}});
	EXPECT_FALSE(c == d);
	d.p_curvedOffsets.setValue(std::vector<Eigen::Vector2d>{{1, 2}});
	EXPECT_TRUE(c == d);
}

// The curvature is written as its position in FLAT, CYLINDRICAL, FANFLAT, counted from 0, so
// FANFLAT becomes "2". Reordering the enum would change what stored numbers mean.
TEST(DetectorPropertiesDataComponent, CurvatureIsStoredAsNumber)
{
	using D = DetectorPropertiesDataComponent;
	D a;
	a.p_curvature.setValue(D::FANFLAT);
	Properties p;
	a.configuration(&p);
	EXPECT_EQ(p.paramText("curvature"), "2");
	EXPECT_EQ(p.paramType("curvature"), 8);
	EXPECT_EQ(p.paramAttribute("curvature", "values"), "FLAT, CYLINDRICAL, FANFLAT");

	Properties in;
	in.setParam("curvature", 2);
	D read;
	read.configure(&in);
	EXPECT_EQ(read.p_curvature.value(), D::FANFLAT);
	// An integer that names no curvature is refused; the value stays.
	in.setParam("curvature", 7);
	// read already holds FANFLAT here, so a fallback to the default FLAT would be noticed as well.
	read.configure(&in);
	EXPECT_EQ(read.p_curvature.value(), D::FANFLAT);
}

TEST(DetectorPropertiesDataComponent, SetLevelAccess)
{
	auto set = threeFrames();
	EXPECT_EQ(DetectorPropertiesDataComponent::get(*set), nullptr);
	// Unlike the per-frame getOrCreate(), this one returns a reference, so there is no null to
	// test; comparing addresses shows that the second call finds the first object.
	auto& created = DetectorPropertiesDataComponent::getOrCreate(*set);
	EXPECT_EQ(&DetectorPropertiesDataComponent::getOrCreate(*set), &created);
	EXPECT_EQ(DetectorPropertiesDataComponent::get(*set), &created);
	EXPECT_EQ(created.p_curvature.value(), DetectorPropertiesDataComponent::FLAT);
	EXPECT_FALSE(created.p_radius.value().has_value());
}
