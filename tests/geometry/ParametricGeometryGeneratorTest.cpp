// Per-frame records of legacy sets, the parametric generator converted from a legacy geometry,
// and the fit of a parametric trajectory to per-frame geometry.
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/FullGeometryRepresentation.h"
#include "data/PerFrameGeometry.h"
#include "data/SourceDataComponent.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "tests/data/ConeBeamMetadataTestSets.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	// Compares geometries mainly by where world points land in the image: legacy settings against
	// per-frame records, legacy settings against a converted generator, and records against a
	// generator fitted to them. The table of legacy cases feeds both the record test and the
	// conversion test, which start from the same circular geometry. addGenerator brings a
	// generator's geometry into the frames of a set, while constructing a generator from a set
	// goes the other way and fits its parameters to the frames. Conversions must agree within
	// 1e-9, fits within 1e-6.
	constexpr int kCircleFrames = 36;

	// The change function edits a fresh circular geometry in place. Lambdas without captures
	// convert to this plain function pointer, so the table needs no function objects.
	struct LegacyCase
	{
		const char* what;
		void (*change)(ConeBeamGeometry&);
	};

	const LegacyCase kLegacyCases[] = {
		{"circular", [](ConeBeamGeometry&) {}},
		{"detector offset", [](ConeBeamGeometry& g) { g.detOffsetX = 12; }},
		{"shear x", [](ConeBeamGeometry& g) { g.detShearX = 20; }},
		{"shear y", [](ConeBeamGeometry& g) { g.detShearY = 20; }},
		{"tilt", [](ConeBeamGeometry& g) { g.angleTilt = 5; }},
		{"detector rotation", [](ConeBeamGeometry& g) { g.detRotation = 5; }},
		{"iso rotation and offset", [](ConeBeamGeometry& g) {
			 g.reconRotX = 10;
			 g.reconRotY = -7;
			 g.angleStart = 30;
			 g.setIsoOffset(Eigen::Vector3d(4, -3, 9));
		 }},
		{"everything with a rotation centre", [](ConeBeamGeometry& g) {
			 // Many settings at once bring out errors in the order in which the transformations
			 // are combined, which a case with a single setting can miss.
			 g.detOffsetX = -6;
			 g.detShearX = 11;
			 g.detShearY = -8;
			 g.angleTilt = 3;
			 g.detRotation = -4;
			 g.reconRotX = 6;
			 g.reconRotY = 8;
			 g.angleStart = -25;
			 g.isoMatRotCtr = Eigen::Vector3d(5, 10, -15);
		 }},
		{"equidistant explicit angles", [](ConeBeamGeometry& g) {
			 g.reconRotX = 12;
			 // The angles run from 15 to 15 + 5 * 35 = 190 degrees in equal steps, so a start and
			 // a range can express them without loss.
			 for (int i = 0; i < kCircleFrames; ++i)
				 g.angles.push_back(15.0 + 5.0 * i);
		 }},
	};
}

TEST(PerFrameGeometry, LegacyRecordsReproduceLegacyMatrices)
{
	const auto points = TestSets::worldPoints(50);
	for (const auto& c : kLegacyCases)
	{
		ConeBeamGeometry g = TestSets::circularGeometry();
		c.change(g);
		const auto records = GeometryUtils::convertConeBeamGeometryToPerFrameGeometry(g, kCircleFrames);
		ASSERT_EQ(records.size(), size_t(kCircleFrames));
		for (int i = 0; i < kCircleFrames; ++i)
		{
			// Compares the images of points and not the matrix entries, because projection
			// matrices that differ only by a factor project alike.
			EXPECT_LT(TestSets::maxImageDistance(GeometryUtils::matrixGlToImage(records[size_t(i)]), g.matrix(i, kCircleFrames), points), 1e-9) << c.what << " frame " << i;
			EXPECT_EQ(records[size_t(i)].persistentIndexAndRange, Eigen::Vector2i(i, kCircleFrames));
		}
	}
}

TEST(PerFrameGeometry, LegacySetAnswersThroughTheSameDoor)
{
	auto set = TestSets::projectionSet(kCircleFrames);
	// This has to be a reference: the assignment and the shear below then change the geometry held
	// by the set, which the later calls read.
	ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
	g = TestSets::circularGeometry();
	g.detShearX = 7;
	const auto records = GeometryUtils::perFrameGeometry(*set);
	ASSERT_EQ(records.size(), size_t(kCircleFrames));
	EXPECT_EQ(records[3].imageDescriptorWorld->descriptor.width, 60);
	// Asked directly, the set must give exactly the legacy matrix, while the way through a record,
	// checked below, agrees only within 1e-9.
	EXPECT_EQ(GeometryUtils::matrixGlToImage(*set, 3), g.matrix(3, kCircleFrames));
	const auto points = TestSets::worldPoints(20);
	EXPECT_LT(TestSets::maxImageDistance(GeometryUtils::matrixGlToImage(records[3]), g.matrix(3, kCircleFrames), points), 1e-9);
}

TEST(PerFrameGeometry, MissingComponentsGiveAnErrorResult)
{
	auto set = TestSets::perFrameSet(5);
	// One incomplete frame out of five makes the whole record list empty instead of one entry
	// shorter. Callers therefore have to check for an empty list before they index it by frame.
	set->mutableComponents(2).remove(SourceDataComponent::get(*set, 2));
	Log::Capture capture;
	EXPECT_TRUE(GeometryUtils::perFrameGeometry(*set).empty());
	EXPECT_GE(capture.count("Either Source- or DetectorDataComponent is not available"), 1u);
	// A single matrix has no empty state, so NaN marks the failure, both for the incomplete frame
	// 2 and for frame 9, which the set does not have.
	EXPECT_TRUE(GeometryUtils::matrixGlToImage(*set, 2).hasNaN());
	EXPECT_TRUE(GeometryUtils::matrixGlToImage(*set, 9).hasNaN());
	// A short record list is refused instead of being read past its end.
	const auto records = GeometryUtils::perFrameGeometry(*TestSets::perFrameSet(2));
	GeometryUtils::applyFullGeometryRepresentation(*set, records);
	EXPECT_EQ(capture.count("Cannot apply 2 geometry records to a set of 5 frames."), 1u);
}

TEST(PerFrameGeometry, ApplyingARecordTwiceChangesNothing)
{
	auto set = TestSets::perFrameSet(1);
	GeometryUtils::FullGeometryRepresentation record(Eigen::Vector3d(1, 2, -900), Eigen::Matrix4d::Identity(), Eigen::Vector2i(0, 1));
	// A single pixel of 300 x 400 describes the whole detector area. The spacing of 5 x 10
	// expected below is that area spread over 60 x 40 pixels, so the image keeps its own grid and
	// takes only its size in space from the record.
	ImageDescriptor d(PixelType::Float, 1, 1);
	d.spacing = Eigen::Vector3d(300, 400, 1);
	record.imageDescriptorWorld = ImageDescriptorWorld(d);
	GeometryUtils::applyFullGeometryRepresentation(*set, record, 0);
	EXPECT_EQ(set->get(0)->descriptor().spacing, Eigen::Vector3d(5, 10, 1));
	int signals = 0;
	// Connected after the first call, so only the second one is counted; it brings equal values
	// and must not raise the signal.
	set->mutableComponents(0).get<SourceDataComponent>()->signalParametersChanged.connect([&] { ++signals; });
	GeometryUtils::applyFullGeometryRepresentation(*set, record, 0);
	EXPECT_EQ(signals, 0);
}

TEST(ParametricGeometryGenerator, ConversionReproducesLegacyGeometry)
{
	const auto points = TestSets::worldPoints(50);
	for (const auto& c : kLegacyCases)
	{
		ConeBeamGeometry g = TestSets::circularGeometry();
		c.change(g);
		auto set = TestSets::perFrameSet(kCircleFrames);
		ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
		// The result must not be empty, and the frames must hold the new geometry afterwards,
		// since the loop reads the matrices from the set and not from the generator.
		ASSERT_FALSE(m.addGenerator(std::make_unique<ParametricGeometryGenerator>(g), true).empty());
		for (int i = 0; i < kCircleFrames; ++i)
			EXPECT_LT(TestSets::maxImageDistance(GeometryUtils::matrixGlToImage(*set, i), g.matrix(i, kCircleFrames), points), 1e-9) << c.what << " frame " << i;
	}
}

TEST(ParametricGeometryGenerator, ConversionWarnsAboutWhatItCannotCarry)
{
	struct Case
	{
		const char* what;
		void (*change)(ConeBeamGeometry&);
		const char* warning;
	};
	// With 3.002 the last step is 1.002 instead of 1, and this small deviation is already enough
	// for the warning. Each case must give its warning exactly once.
	const Case cases[] = {
		{"non-equidistant angles", [](ConeBeamGeometry& g) { g.angles = {0, 1, 2, 3.002}; },
			"angles are not equidistant, switch to ParametricGeometryGenerator might lose angles information."},
		{"stored matrices", [](ConeBeamGeometry& g) {
			 g.useMatrices = true;
			 g.projectionMatrices.assign(3, Eigen::Matrix4d::Identity());
		 },
			"The stored frame matrices of the legacy geometry are not carried over to the parametric geometry."},
		{"per-frame motion", [](ConeBeamGeometry& g) { g.frameIsoMatrices.assign(2, Eigen::Matrix4d::Identity()); },
			"The per-frame offsets, records and motion of the legacy geometry are not carried over to the parametric geometry."},
	};
	for (const auto& c : cases)
	{
		ConeBeamGeometry g = TestSets::circularGeometry();
		c.change(g);
		Log::Capture capture;
		ParametricGeometryGenerator converted(g);
		EXPECT_EQ(capture.count(c.warning), 1u) << c.what;
	}
	// Two angles have a single step and so are equidistant whatever their values; the conversion
	// has to stay silent.
	Log::Capture quiet;
	ConeBeamGeometry two = TestSets::circularGeometry();
	two.angles = {3, 7};
	ParametricGeometryGenerator converted(two);
	EXPECT_TRUE(quiet.entries().empty());
}

TEST(ParametricGeometryGenerator, FitRecoversTheRecords)
{
	struct Case
	{
		const char* what;
		double angleRange, shift, rotation;
		Eigen::Vector2d shear;
		Eigen::Vector3d euler, offset;
	};
	// The last case sweeps -250 degrees. Its two ends alone cannot tell this from +110, which
	// differs by a full turn, so the fit has to follow the frames in between to find the sign and
	// size of the sweep.
	const Case cases[] = {
		{"plain short scan", 200, 0, 0, {0, 0}, {0, 0, 0}, {0, 0, 0}},
		{"full parameter set", 210, 7, 3, {4, -6}, {10, -20, 35}, {5, -8, 12}},
		{"negative sweep beyond 180", -250, -5, -2, {-3, 2}, {-15, 5, 100}, {0, 10, 0}},
	};
	const auto points = TestSets::worldPoints(30);
	for (const auto& c : cases)
	{
		auto set = TestSets::perFrameSet(kCircleFrames);
		auto generator = std::make_unique<ParametricGeometryGenerator>();
		generator->p_sourceDetDistance.setValue(1100.0);
		generator->p_sourcePatDistance.setValue(650.0);
		generator->p_angleRange.setValue(c.angleRange);
		generator->p_detSrcXShift.setValue(c.shift);
		generator->p_detRotation.setValue(c.rotation);
		generator->p_detShear.setValue(c.shear);
		// This refers into the generator, so the edits have to come before the move below, which
		// leaves the pointer null.
		auto& setup = generator->m_transformationSetup.value();
		setup.p_useIsoCenterParameters.setValue(true);
		setup.p_isoRotation.setValue(c.euler);
		setup.p_isoCenterOffset.setValue(c.offset);
		ConeBeamMetadata::get(*set)->addGenerator(std::move(generator), true);

		ParametricGeometryGenerator fitted(*set);
		EXPECT_NEAR(fitted.p_sourcePatDistance.value(), 650.0, 1e-6) << c.what;
		EXPECT_NEAR(fitted.p_angleRange.value(), c.angleRange, 1e-6) << c.what;
		// The settings not compared above are judged by their effect on the image points and the
		// source position in each frame. A different split among them is accepted if it gives the
		// same geometry.
		for (int i = 0; i < kCircleFrames; ++i)
		{
			const auto record = fitted.computeFullGeometryRepresentation(*set, i);
			EXPECT_LT(TestSets::maxImageDistance(GeometryUtils::matrixGlToImage(record), GeometryUtils::matrixGlToImage(*set, i), points), 1e-6) << c.what << " frame " << i;
			EXPECT_LT((GeometryUtils::sourcePositionWorld(record) - GeometryUtils::sourcePositionWorld(*set, i)).norm(), 1e-6) << c.what;
		}
	}
}

TEST(ParametricGeometryGenerator, FitOfSelectedFramesUsesThoseFramesOnly)
{
	auto set = TestSets::perFrameSet(kCircleFrames);
	auto generator = std::make_unique<ParametricGeometryGenerator>();
	generator->p_sourceDetDistance.setValue(1100.0);
	generator->p_sourcePatDistance.setValue(650.0);
	generator->p_angleRange.setValue(210.0);
	generator->p_detSrcXShift.setValue(7.0);
	generator->p_detRotation.setValue(3.0);
	generator->p_detShear.setValue(Eigen::Vector2d(4, -6));
	// Copied before the generator moves into the set, because the pointer is null afterwards. The
	// copy serves as the reference for the last comparison.
	ParametricGeometryGenerator original(*generator);
	ConeBeamMetadata::get(*set)->addGenerator(std::move(generator), true);
	// Frames outside the selection carry a geometry of their own that the fit must not see.
	set->setSelection(Selection::fromRange(5, 21));
	// The selection runs from 5 up to but not including 21, so these four frames lie outside it.
	// They are changed after addGenerator has filled the frames, so that their false source and
	// matrix are still there when the fit runs.
	for (int i : {0, 3, 25, 35})
	{
		SourceDataComponent::get(*set, i)->p_locationSourceInDetectorSpace.setValue(Eigen::Vector3d(50, 50, -300));
		DetectorDataComponent::get(*set, i)->p_matrixWorldToDetector.setValue(Eigen::Matrix4d::Identity());
	}
	ParametricGeometryGenerator fitted(*set);
	EXPECT_NEAR(fitted.p_sourceDetDistance.value(), 1100.0, 1e-6);
	EXPECT_NEAR(fitted.p_sourcePatDistance.value(), 650.0, 1e-6);
	// The range is that of the whole trajectory, 210 degrees, although the sixteen selected frames
	// cover only part of it.
	EXPECT_NEAR(fitted.p_angleRange.value(), 210.0, 1e-6);
	EXPECT_NEAR(fitted.p_detSrcXShift.value(), 7.0, 1e-6);
	EXPECT_NEAR(fitted.p_detRotation.value(), 3.0, 1e-6);
	EXPECT_LT((fitted.p_detShear.value() - Eigen::Vector2d(4, -6)).norm(), 1e-6);
	const auto points = TestSets::worldPoints(20);
	for (int i = 5; i < 21; ++i)
		EXPECT_LT(TestSets::maxImageDistance(GeometryUtils::matrixGlToImage(fitted.computeFullGeometryRepresentation(*set, i)),
					  GeometryUtils::matrixGlToImage(original.computeFullGeometryRepresentation(*set, i)), points),
			1e-6)
			<< i;
}

TEST(ParametricGeometryGenerator, EqualityIncludesTheTransformation)
{
	ParametricGeometryGenerator a, b;
	EXPECT_TRUE(a == b);
	// The tolerance is relative. A distance of 1e-14 already differs from the default, while 1000
	// and 1000 * (1 + 1e-14) count as equal although their gap, about 1e-11, is larger. A relative
	// gap of 1e-10 is a difference again.
	b.p_sourceDetDistance.setValue(1e-14);
	EXPECT_FALSE(a == b);
	ParametricGeometryGenerator c, d;
	c.p_sourceDetDistance.setValue(1000.0);
	d.p_sourceDetDistance.setValue(1000.0 * (1 + 1e-14));
	EXPECT_TRUE(c == d);
	d.p_sourceDetDistance.setValue(1000.0 * (1 + 1e-10));
	EXPECT_FALSE(c == d);
	// A different placement of the trajectory gives different frames, so the generators differ.
	ParametricGeometryGenerator e;
	Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
	t(0, 3) = 5;
	e.m_transformationSetup->p_transformation.setValue(t);
	EXPECT_FALSE(a == e);
}

TEST(ParametricGeometryGenerator, GetOrFitFollowsTheRepresentation)
{
	auto legacy = TestSets::projectionSet(4);
	ConeBeamMetadata::get(*legacy)->geometry() = TestSets::circularGeometry(123.0);
	// For a legacy set the range comes straight from the legacy geometry, so it can be compared
	// without tolerance.
	EXPECT_EQ(ParametricGeometryGenerator::getOrFitParametricGeometry(*legacy).p_angleRange.value(), 123.0);

	auto perFrame = TestSets::perFrameSet(4);
	auto generator = std::make_unique<ParametricGeometryGenerator>();
	generator->p_sourceDetDistance.setValue(900.0);
	generator->p_sourcePatDistance.setValue(500.0);
	generator->p_angleRange.setValue(77.0);
	ParametricGeometryGenerator original(*generator);
	ConeBeamMetadata::get(*perFrame)->addGenerator(std::move(generator), true);
	auto copy = ParametricGeometryGenerator::getOrFitParametricGeometry(*perFrame);
	// Equality already rejects a relative gap of 1e-10, far less than the 1e-6 allowed for fits
	// above. The result should therefore be the generator kept with the set and not a new fit.
	EXPECT_TRUE(copy == original);
}

TEST(ParametricGeometryGenerator, SavedBlockHoldsHiddenIdFirst)
{
	ParametricGeometryGenerator g;
	Properties p;
	g.configuration(&p);
	ASSERT_FALSE(p.paramNames().empty());
	// The id has to stay the first key, and its hidden attribute is stored as the text "true", not
	// as a bool.
	EXPECT_EQ(p.paramNames().front(), "id");
	EXPECT_EQ(p.paramAttribute("id", "hidden"), "true");
	EXPECT_NE(p.subProperties("transformationSetup"), nullptr);
	ParametricGeometryGenerator read;
	// Changing the saved block before a second generator reads it shows that configure takes the
	// range from this key and does not keep its default.
	p.setParam("angleRange", 42.0);
	read.configure(&p);
	EXPECT_EQ(read.p_angleRange.value(), 42.0);
}
