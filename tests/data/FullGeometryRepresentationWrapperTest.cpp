// The configurable form of one frame's geometry.
#include "data/FullGeometryRepresentationWrapper.h"
#include "host/core/Properties.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;

// An untouched wrapper writes one sub-block per component, source first, each holding the
// component's defaults.
TEST(FullGeometryRepresentationWrapper, DefaultConfiguration)
{
	FullGeometryRepresentationWrapper w;
	Properties p;
	w.configuration(&p);
	ASSERT_EQ(p.subPropertiesCount(), 2u);
	const Properties* source = p.subProperties("sourceComponent");
	const Properties* detector = p.subProperties("detectorComponent");
	ASSERT_TRUE(source && detector);
	EXPECT_EQ(p.subPropertiesList()[0], source);
	// s, m and r start at values that differ from the expected defaults, so a param() that
	// reported success without writing would be caught.
	Eigen::Vector3d s(1, 1, 1);
	ASSERT_TRUE(source->param("locationSourceInDetectorSpace", s));
	EXPECT_EQ(s, Eigen::Vector3d::Zero());
	Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
	Eigen::Vector2i r(0, 0);
	ASSERT_TRUE(detector->param("matrixWorldToDetector", m));
	ASSERT_TRUE(detector->param("persistentIndexAndRange", r));
	EXPECT_TRUE(m.isIdentity(0.0));
	EXPECT_EQ(r, Eigen::Vector2i(-1, -1));
}

// A block absent from the properties means "leave as is", not "reset". The detector gets a
// non-default matrix first; with the identity, a reset would go unnoticed.
TEST(FullGeometryRepresentationWrapper, ConfigureWithoutDetectorBlockChangesOnlySource)
{
	FullGeometryRepresentationWrapper w;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = 5;
	w.p_detectorComponent->p_matrixWorldToDetector.setValue(m);
	Properties p;
	p.subProperties("sourceComponent", true)->setParam("locationSourceInDetectorSpace", Eigen::Vector3d(1, 2, -900));
	w.configure(&p);
	EXPECT_EQ(w.p_sourceComponent->p_locationSourceInDetectorSpace.value(), Eigen::Vector3d(1, 2, -900));
	EXPECT_EQ(w.p_detectorComponent->p_matrixWorldToDetector.value(), m);
}

// Assigning a whole component changes two of its fields here, matrix and index, yet listeners must
// hear a single change and not one per field.
TEST(FullGeometryRepresentationWrapper, SetValueEmitsOnce)
{
	FullGeometryRepresentationWrapper w;
	int emitted = 0;
	w.p_detectorComponent.signalValueChanged.connect([&] { ++emitted; });
	DetectorDataComponent d;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(1, 3) = 2;
	d.p_matrixWorldToDetector.setValue(m);
	d.p_persistentIndexAndRange.setValue(Eigen::Vector2i(3, 4));
	w.p_detectorComponent.setValue(d);
	EXPECT_EQ(emitted, 1);
	EXPECT_TRUE(*w.p_detectorComponent == d);
}

// The copy must own its components. Shared ones would let the edit of the copy show up in the
// original, and signals wired to the wrong object would raise originalSignals.
TEST(FullGeometryRepresentationWrapper, CopyIsIndependentAndRoundTrips)
{
	FullGeometryRepresentationWrapper original;
	original.p_sourceComponent->p_locationSourceInDetectorSpace.setValue(Eigen::Vector3d(0.1, 0.2, -1000));
	FullGeometryRepresentationWrapper copy(original);
	EXPECT_EQ(copy.parameters().size(), 2u);
	int originalSignals = 0, copySignals = 0;
	original.signalParametersChanged.connect([&] { ++originalSignals; });
	copy.signalParametersChanged.connect([&] { ++copySignals; });
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(2, 3) = 7;
	copy.p_detectorComponent->p_matrixWorldToDetector.setValue(m);
	EXPECT_TRUE(original.p_detectorComponent->p_matrixWorldToDetector.value().isIdentity(0.0));
	EXPECT_EQ(originalSignals, 0);
	// A change deep inside a component has to reach the wrapper's own signal; how often it fires
	// for one edit is left open, hence at least 1.
	EXPECT_GE(copySignals, 1);
	EXPECT_EQ(copy.p_sourceComponent->p_locationSourceInDetectorSpace.value(), Eigen::Vector3d(0.1, 0.2, -1000));

	Properties p;
	copy.configuration(&p);
	FullGeometryRepresentationWrapper read;
	read.configure(&p);
	// Compares the components behind the parameters by value. The detector was edited after
	// copying and the source before, so both kinds of state must survive the round trip.
	EXPECT_TRUE(*read.p_detectorComponent == *copy.p_detectorComponent);
	EXPECT_TRUE(*read.p_sourceComponent == *copy.p_sourceComponent);
}
