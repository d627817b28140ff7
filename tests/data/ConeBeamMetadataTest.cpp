// The cone-beam metadata: generator keys and selection, frame reactions, configuration, copies.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/DetectorDataComponent.h"
#include "data/DetectorPropertiesDataComponent.h"
#include "data/FullGeometryRepresentation.h"
#include "data/PerFrameGeometry.h"
#include "data/SourceDataComponent.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"
#include "tests/data/ConeBeamMetadataTestSets.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	// The two distances match the worked geometry of 1000 and 600, so the source is expected at z
	// = -1000 in detector space. Tests vary the angle range to tell generators apart.
	std::unique_ptr<ParametricGeometryGenerator> parametricGenerator(double angleRange = 180.0)
	{
		auto g = std::make_unique<ParametricGeometryGenerator>();
		g->p_sourceDetDistance.setValue(1000.0);
		g->p_sourcePatDistance.setValue(600.0);
		g->p_angleRange.setValue(angleRange);
		return g;
	}

	/// Counts the rewrites of each frame's detector matrix and source position.
	struct RewriteCounter
	{
		// The slots capture this, so the counter must stay where it was created and no frame value
		// may change after it is gone. Both components must already exist on all frames of the
		// set, because their pointers are used without a check. Create the counter after the setup
		// steps, otherwise their rewrites are counted too.
		explicit RewriteCounter(SharedImageSet& set)
			: counts(static_cast<size_t>(set.size()), 0)
			, sources(static_cast<size_t>(set.size()), 0)
		{
			for (int i = 0; i < set.size(); ++i)
			{
				DetectorDataComponent::get(set, i)->p_matrixWorldToDetector.signalValueChanged.connect([this, i] { ++counts[static_cast<size_t>(i)]; });
				SourceDataComponent::get(set, i)->p_locationSourceInDetectorSpace.signalValueChanged.connect([this, i] { ++sources[static_cast<size_t>(i)]; });
			}
		}
		std::vector<int> counts;
		std::vector<int> sources;
	};
}

TEST(ConeBeamMetadata, DefaultStateAndConfiguration)
{
	ConeBeamMetadata m;
	EXPECT_EQ(m.id(), "ConeBeamMetadata");
	EXPECT_TRUE(m.usingLegacyGeometry());
	EXPECT_FALSE(m.p_selectedGenerator.value().has_value());
	EXPECT_EQ(m.p_selectedGenerator.attribute("values"), "");
	Properties p;
	m.configuration(&p);
	// Start values differ from the expected ones, so a read that stores nothing is noticed.
	bool legacy = false;
	std::uint64_t count = 9;
	ASSERT_TRUE(p.param("usingLegacyGeometry", legacy));
	ASSERT_TRUE(p.param("numGenerators", count));
	EXPECT_TRUE(legacy);
	EXPECT_EQ(count, 0u);
	ASSERT_NE(p.subProperties("Geometry"), nullptr);
	// The scale is left out while the global scaling has its default of 1; the next scaling test
	// shows it being written for 2.
	EXPECT_FALSE(p.subProperties("Geometry")->hasParam("intensityScale"));
	EXPECT_EQ(p.paramType("selectedGenerator"), 137);
}

// A set stops being cone-beam data when its metadata is erased: only that component goes, once,
// and the list announces it.
TEST(ConeBeamMetadata, EraseRemovesOnlyTheMetadata)
{
	auto set = Utils::makeConeBeamData();
	set->components().add(std::make_unique<DetectorPropertiesDataComponent>());
	const size_t before = set->components().size();
	int changes = 0;
	// Connected after both components are in place, so the count covers the erase calls and not
	// the setup.
	set->components().signalChanged.connect([&] { ++changes; });
	EXPECT_TRUE(set->components().erase<ConeBeamMetadata>());
	EXPECT_EQ(ConeBeamMetadata::get(*set), nullptr);
	EXPECT_FALSE(Utils::isConeBeamData(*set));
	EXPECT_EQ(set->components().size(), before - 1);
	EXPECT_NE(DetectorPropertiesDataComponent::get(*set), nullptr);
	EXPECT_EQ(changes, 1);
	// A second erase finds nothing, returns false and must not announce a change.
	EXPECT_FALSE(set->components().erase<ConeBeamMetadata>());
	EXPECT_EQ(changes, 1);
}

TEST(ConeBeamMetadata, GlobalScalingTravelsAsIntensityScale)
{
	ConeBeamMetadata m;
	m.p_globalScaling.setValue(2.0);
	Properties p;
	m.configuration(&p);
	double scale = 0;
	ASSERT_TRUE(p.subProperties("Geometry")->param("intensityScale", scale));
	// Scaling and stored scale multiply to 0.5, so 2 is written as 0.5 / 2 = 0.25 and read back as
	// 0.5 / 0.25 = 2.
	EXPECT_EQ(scale, 0.25);
	ConeBeamMetadata read;
	read.configure(&p);
	EXPECT_EQ(read.p_globalScaling.value(), 2.0);

	// Zero or negative scales cannot be inverted: refused, the scaling stays.
	for (double bad : {0.0, -1.0})
	{
		Properties q;
		q.addSubProperties("Geometry")->setParam("intensityScale", bad);
		ConeBeamMetadata r;
		Log::Capture capture;
		r.configure(&q);
		// 1.0 is the default scaling. The refused value must neither replace it nor pass silently,
		// so one warning is expected for each bad scale.
		EXPECT_EQ(r.p_globalScaling.value(), 1.0);
		EXPECT_EQ(capture.entries("CT.ConeBeamMetadata", Log::Warning).size(), 1u);
	}
}

TEST(ConeBeamMetadata, OlderGeometryBlockIsReadOnlyWithoutGeometry)
{
	struct Case
	{
		const char* what;
		bool withGeometry;
		double expectedDistance;
		size_t errors;
	};
	// The two distances show which block was read: 800 stands for the older one and 900 for
	// Geometry.
	for (const Case& c : {Case{"older block alone", false, 800.0, 1}, Case{"both blocks", true, 900.0, 0}})
	{
		Properties p;
		Properties* older = p.addSubProperties("Recon3DPars");
		ConeBeamGeometry g = TestSets::circularGeometry();
		g.sourceDetDistance = 800.0;
		g.configuration(older);
		// Read alone, this gives a scaling of 0.5 / 0.125 = 4. In the second case Geometry carries
		// no scale, and the expected 1.0 shows that a value missing there is not filled in from
		// the older block.
		older->setParam("intensityScale", 0.125);
		if (c.withGeometry)
		{
			g.sourceDetDistance = 900.0;
			g.configuration(p.addSubProperties("Geometry"));
		}
		ConeBeamMetadata m;
		Log::Capture capture;
		m.configure(&p);
		EXPECT_EQ(m.geometry().sourceDetDistance, c.expectedDistance) << c.what;
		EXPECT_EQ(m.p_globalScaling.value(), c.withGeometry ? 1.0 : 4.0) << c.what;
		// The deprecation entry appears only when the older block is really used; with both blocks
		// present it is passed over without that message.
		EXPECT_EQ(capture.count("Recon3DPars is deprecated"), c.errors) << c.what;
	}
}

TEST(ConeBeamMetadata, IntensityModeFollowsI0)
{
	ConeBeamMetadata m;
	int changes = 0;
	m.p_intensityMode.signalValueChanged.connect([&] { ++changes; });
	m.p_i0.setValue(5.0);
	// A positive I0 selects raw intensities and a negative one line integrals. The change count of
	// 1 shows that the mode was not raw before I0 was set.
	EXPECT_EQ(m.p_intensityMode.value(), ConeBeamMetadata::RawIntensity);
	EXPECT_EQ(changes, 1);
	m.p_i0.setValue(-2.0);
	EXPECT_EQ(m.p_intensityMode.value(), ConeBeamMetadata::LineIntegral);
	EXPECT_EQ(changes, 2);
}

TEST(ConeBeamMetadata, KeysSelectionAndValuesAttribute)
{
	auto set = TestSets::perFrameSet(3);
	ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
	// Keys are the type name and a number. The second argument, false, adds a generator without
	// selecting it.
	for (int k = 0; k < 3; ++k)
		EXPECT_EQ(m.addGenerator(std::make_unique<SnapshotGenerator>(*set), false), "SnapshotGenerator-" + std::to_string(k));
	EXPECT_EQ(m.p_selectedGenerator.attribute("values"), "SnapshotGenerator-0,SnapshotGenerator-1,SnapshotGenerator-2");
	EXPECT_EQ(m.p_selectedGenerator.attribute("read-only"), "false");
	m.removeGenerator("SnapshotGenerator-1");
	// Number 1 became free through the removal and is given out again. The new generator still
	// goes to the end of the list, so the key order follows insertion and not the numbers.
	EXPECT_EQ(m.addGenerator(std::make_unique<SnapshotGenerator>(*set), false), "SnapshotGenerator-1");
	EXPECT_EQ(m.generatorKeys(), (std::vector<std::string>{"SnapshotGenerator-0", "SnapshotGenerator-2", "SnapshotGenerator-1"}));

	Log::Capture capture;
	// An unknown key is reported in the log and leaves the list alone.
	m.removeGenerator("NoSuchGenerator-0");
	EXPECT_EQ(capture.count("Generator with key NoSuchGenerator-0 not found."), 1u);

	const std::string key = m.addGenerator(parametricGenerator(), true);
	// Numbers are counted per type: the three snapshot generators do not push this one beyond 0.
	EXPECT_EQ(key, "ParametricGeometryGenerator-0");
	EXPECT_EQ(m.p_selectedGenerator.value(), key);
	m.removeGenerator(key);
	// Removing the selected generator empties the selection; no remaining generator takes its
	// place.
	EXPECT_FALSE(m.p_selectedGenerator.value().has_value());
}

TEST(ConeBeamMetadata, RefusedAddsChangeNothing)
{
	Log::Capture capture;
	ConeBeamMetadata legacy;
	// An empty key is the sign of a refused add, so callers can test the return value alone.
	EXPECT_EQ(legacy.addGenerator(parametricGenerator(), false), "");
	EXPECT_EQ(capture.count("Cannot add a geometry generator to ConeBeamMetadata when using legacy geometry representation."), 1u);
	EXPECT_EQ(legacy.generatorCount(), 0u);

	// Selecting needs a set; the failed add leaves no entry behind.
	ConeBeamMetadata detached;
	// Leaves legacy mode first, otherwise the add would be refused for that reason and the missing
	// set would never be reached.
	detached.enableModernGeometry();
	EXPECT_EQ(detached.addGenerator(parametricGenerator(), true), "");
	EXPECT_EQ(detached.generatorCount(), 0u);
	// A lower bound, since the message may be logged more than once during one add.
	EXPECT_GE(capture.count("Parent data is not a SharedImageSet or is null."), 1u);
}

TEST(ConeBeamMetadata, CopySelectsTheSameGenerator)
{
	auto set = TestSets::perFrameSet(4);
	ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
	// The angle ranges 100, 200 and 300 identify the generators, as the keys alone would not show
	// which object was copied.
	m.addGenerator(parametricGenerator(100.0), false);
	m.addGenerator(parametricGenerator(200.0), false);
	m.addGenerator(parametricGenerator(300.0), true);
	// After this the selected key ends in 2 while its generator is second in the list. A copy that
	// numbered its generators afresh would end up with other keys or another selection.
	m.removeGenerator("ParametricGeometryGenerator-0");
	ASSERT_EQ(m.p_selectedGenerator.value(), "ParametricGeometryGenerator-2");

	ConeBeamMetadata copy(m);
	EXPECT_EQ(copy.generatorKeys(), m.generatorKeys());
	ASSERT_NE(copy.selectedGenerator(), nullptr);
	// The cast is valid because this test adds parametric generators only. A change of type above
	// must be followed here.
	EXPECT_EQ(static_cast<ParametricGeometryGenerator*>(copy.selectedGenerator()->get())->p_angleRange.value(), 300.0);
	EXPECT_TRUE(copy.p_generatorUsesSelection.value());
	// The copy's generators are its own.
	static_cast<ParametricGeometryGenerator*>(copy.selectedGenerator()->get())->p_angleRange.setValue(1.0);
	EXPECT_EQ(static_cast<ParametricGeometryGenerator*>(m.selectedGenerator()->get())->p_angleRange.value(), 300.0);
}

TEST(ConeBeamMetadata, SelectionResetsIndicesAndComputesFrames)
{
	auto set = TestSets::perFrameSet(5);
	ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
	// Selecting is enough to compute the frames; no further call is made before they are read.
	const std::string key = m.addGenerator(parametricGenerator(), true);
	ASSERT_FALSE(key.empty());
	for (int i = 0; i < 5; ++i)
	{
		// The selection gives each frame its own index together with the total count, here 0 to 4
		// out of 5.
		EXPECT_EQ(DetectorDataComponent::get(*set, i)->p_persistentIndexAndRange.value(), Eigen::Vector2i(i, 5));
		// In detector space the source lies on the negative z axis, at the source to detector
		// distance of 1000.
		EXPECT_NEAR(SourceDataComponent::get(*set, i)->p_locationSourceInDetectorSpace.value().z(), -1000.0, 1e-9);
	}
}

TEST(ConeBeamMetadata, GeneratorChangeRewritesSelectedFramesOnly)
{
	auto set = TestSets::perFrameSet(6);
	ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
	// Selected at first, then replaced by the next add. This makes it a generator that was once
	// connected to the frames and must no longer act on them.
	const std::string other = m.addGenerator(parametricGenerator(90.0), true);
	const std::string key = m.addGenerator(parametricGenerator(180.0), true);
	// The references point into the generators owned by the metadata, so neither generator may be
	// removed while they are in use.
	auto& selected = *static_cast<ParametricGeometryGenerator*>(m.p_generator(key)->get());
	auto& unselected = *static_cast<ParametricGeometryGenerator*>(m.p_generator(other)->get());
	// Limits the updates to frames 2 to 4. It is set before the counter is created and before any
	// parameter changes.
	set->setSelection(Selection(std::vector<int>{2, 3, 4}));
	RewriteCounter counter(*set);

	// A new distance moves both the source and the detector of frames 2 to 4, and of no other.
	const Eigen::Vector3d sourceOfFrame0 = SourceDataComponent::get(*set, 0)->p_locationSourceInDetectorSpace.value();
	selected.p_sourceDetDistance.setValue(1100.0);
	EXPECT_EQ(counter.counts, (std::vector<int>{0, 0, 1, 1, 1, 0}));
	EXPECT_EQ(counter.sources, (std::vector<int>{0, 0, 1, 1, 1, 0}));
	EXPECT_NEAR(SourceDataComponent::get(*set, 3)->p_locationSourceInDetectorSpace.value().z(), -1100.0, 1e-9);
	// Frame 0 lies outside the selection and keeps the source of the old distance, so the set
	// holds two different distances until the next full update.
	EXPECT_EQ(SourceDataComponent::get(*set, 0)->p_locationSourceInDetectorSpace.value(), sourceOfFrame0);

	// A generator that is no longer selected rewrites nothing.
	unselected.p_angleRange.setValue(45.0);
	unselected.p_sourceDetDistance.setValue(700.0);
	EXPECT_EQ(counter.counts, (std::vector<int>{0, 0, 1, 1, 1, 0}));
	EXPECT_EQ(counter.sources, (std::vector<int>{0, 0, 1, 1, 1, 0}));

	// Five changes inside a delayed update give one rewrite, at the end.
	set->setSelection(Selection());
	// The frame selection was just emptied, which stands for all frames and not for none. From
	// here on parameter changes are held back until the matching end call.
	m.delayGeneratorUpdateBegin();
	for (int k = 1; k <= 5; ++k)
		selected.p_angleRange.setValue(120.0 + k);
	// Nothing may have been rewritten yet, although the range has already gone through 121 to 125.
	EXPECT_EQ(counter.counts, (std::vector<int>{0, 0, 1, 1, 1, 0}));
	// Taken before the delayed update runs, so the source rewrites can be judged as a difference.
	const std::vector<int> sourcesBefore = counter.sources;
	m.delayGeneratorUpdateEnd();
	// Every frame gains exactly one: 0 becomes 1 for frames 0, 1 and 5, and 1 becomes 2 for frames
	// 2 to 4.
	EXPECT_EQ(counter.counts, (std::vector<int>{1, 1, 2, 2, 2, 1}));
	// Frames 0, 1 and 5 take the new distance; a source that only a rounding bit moves may be
	// rewritten too, but no frame more than once.
	for (size_t i = 0; i < 6; ++i)
	{
		const int rewrites = counter.sources[i] - sourcesBefore[i];
		EXPECT_LE(rewrites, 1) << i;
		// These frames were outside the earlier selection and still had the source at 1000, so the
		// step to 1100 must show up as one rewrite.
		if (i < 2 || i == 5)
		{
			EXPECT_EQ(rewrites, 1) << i;
		}
	}
}

TEST(ConeBeamMetadata, ConfigurationRoundTripRebuildsGenerators)
{
	auto set = TestSets::perFrameSet(4);
	ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
	// Added first and left unselected, so the round trip has to restore both the order of the list
	// and a selection that is not its first entry.
	m.addGenerator(std::make_unique<SnapshotGenerator>(*set), false);
	m.addGenerator(parametricGenerator(150.0), true);
	Properties p;
	m.configuration(&p);

	auto target = TestSets::projectionSet(4);
	ConeBeamMetadata& read = *ConeBeamMetadata::get(*target);
	int selectionSignals = 0;
	// Connected before configure, to show that rebuilding the list announces the selection once
	// and not once per generator.
	read.p_selectedGenerator.signalValueChanged.connect([&] { ++selectionSignals; });
	read.configure(&p);
	EXPECT_FALSE(read.usingLegacyGeometry());
	EXPECT_EQ(read.generatorKeys(), m.generatorKeys());
	EXPECT_EQ(selectionSignals, 1);
	// Compares the generators by value through both pointers; the objects themselves are
	// different.
	EXPECT_TRUE(*read.selectedGenerator()->get() == *m.selectedGenerator()->get());
	// The target's frames had no per-frame components: the selection gave them theirs.
	for (int i = 0; i < 4; ++i)
	{
		ASSERT_NE(DetectorDataComponent::get(*target, i), nullptr);
		EXPECT_EQ(DetectorDataComponent::get(*target, i)->p_persistentIndexAndRange.value(), Eigen::Vector2i(i, 4));
		// Exact equality is intended: the restored generator runs the same calculation on the same
		// parameters and frame count.
		EXPECT_EQ(DetectorDataComponent::get(*target, i)->p_matrixWorldToDetector.value(), DetectorDataComponent::get(*set, i)->p_matrixWorldToDetector.value());
	}
	// The same selection again emits nothing.
	read.configure(&p);
	EXPECT_EQ(selectionSignals, 1);

	// A count that does not match the generator blocks keeps the list.
	p.setParam("numGenerators", std::uint64_t(3));
	// The stored count now says 3 while two generator blocks exist. A new object starts with no
	// generators, so keeping its list means that it stays empty.
	ConeBeamMetadata mismatch;
	mismatch.configure(&p);
	EXPECT_EQ(mismatch.generatorCount(), 0u);
}

TEST(ConeBeamMetadata, UnknownGeneratorKindIsDropped)
{
	Properties p;
	p.setParam("usingLegacyGeometry", false);
	p.setParam("numGenerators", std::uint64_t(1));
	// The block is named like a key, but the type is looked up by the id inside it, which is the
	// name the log message repeats.
	p.addSubProperties("FancyGenerator-0")->setParam("id", std::string("FancyGenerator"));
	ConeBeamMetadata m;
	Log::Capture capture;
	m.configure(&p);
	// The count agrees with the number of blocks, so the generator is dropped for its unknown type
	// and not for a mismatch.
	EXPECT_EQ(m.generatorCount(), 0u);
	EXPECT_EQ(capture.count("FancyGenerator is not a registered type."), 1u);
}

TEST(ConeBeamMetadata, EqualityComparesFramesOfEqualSets)
{
	TestSets::ensureRegistered();
	ConeBeamMetadata a, b;
	EXPECT_TRUE(a == b);
	auto set = TestSets::projectionSet(3);
	// Metadata that belongs to a set with frames differs from metadata without a set.
	EXPECT_FALSE(*ConeBeamMetadata::get(*set) == a);
	auto other = TestSets::projectionSet(4);
	// Same parameters, different frame counts: unequal, and no frame beyond a set is read.
	EXPECT_FALSE(*ConeBeamMetadata::get(*set) == *ConeBeamMetadata::get(*other));
}

TEST(ConeBeamMetadata, SyncToModernGeometryOfFanBeamParametricGeometry)
{
	auto set = TestSets::projectionSet(8);
	ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
	m.geometry() = TestSets::circularGeometry();
	// The fan-beam flag has no place in the generator; after the sync it is found as the
	// detector's curvature.
	m.geometry().useFanBeam = true;
	m.syncToModernGeometry();
	EXPECT_FALSE(m.usingLegacyGeometry());
	ASSERT_NE(DetectorPropertiesDataComponent::get(*set), nullptr);
	EXPECT_EQ(DetectorPropertiesDataComponent::get(*set)->p_curvature.value(), DetectorPropertiesDataComponent::FANFLAT);
	EXPECT_EQ(m.generatorKeys(), (std::vector<std::string>{"ParametricGeometryGenerator-0"}));
	EXPECT_EQ(m.p_selectedGenerator.value(), "ParametricGeometryGenerator-0");
	// A repeated sync must not add a second generator, since the metadata is already in modern
	// form.
	m.syncToModernGeometry();
	EXPECT_EQ(m.generatorCount(), 1u);
}

TEST(ConeBeamMetadata, CopiesApartFromTheirSetTellCalibratedMatricesApart)
{
	// A calibration writes new matrices into the legacy geometry; a copy taken before it, with no
	// set, must not compare equal afterwards (the program decides so whether a set was changed).
	ConeBeamMetadata before;
	before.geometry() = TestSets::circularGeometry();
	before.geometry().useMatrices = true;
	before.geometry().projectionMatrices.assign(3, Eigen::Matrix4d::Identity());
	before.geometry().modelMatrices.assign(3, Eigen::Matrix4d::Identity());
	// Copied while neither object belongs to a set, so the comparison has to be decided by the
	// geometry, without any frames.
	ConeBeamMetadata after = before;
	EXPECT_TRUE(after == before);
	// One entry of one matrix is enough to make the copies unequal.
	after.geometry().projectionMatrices[1](0, 3) = 2.5;
	EXPECT_FALSE(after == before);
	after = before;
	// Covers lists of different length, where the remaining matrices are still identical.
	after.geometry().modelMatrices.pop_back();
	EXPECT_FALSE(after == before);
}

TEST(ConeBeamMetadata, SyncWithMatricesInUseAddsNoGeneratorAndKeepsEveryFrame)
{
	auto set = TestSets::projectionSet(10);
	ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
	// A separate copy that the sync cannot touch; it provides the reference matrices at the end.
	ConeBeamGeometry g = TestSets::circularGeometry();
	g.useMatrices = true;
	// Shear and tilt move the viewing window off centre, so the frames are compared for more than
	// a symmetric projection.
	g.detShearX = 10;
	g.angleTilt = 3;
	g.reconSize = 120;
	m.geometry() = g;
	m.syncToModernGeometry();
	EXPECT_FALSE(m.usingLegacyGeometry());
	// With matrices in use the poses are written into the frames directly, and the selection stays
	// empty.
	EXPECT_EQ(m.generatorCount(), 0u);
	EXPECT_FALSE(m.p_selectedGenerator.value().has_value());
	EXPECT_EQ(m.p_reconSize.value(), 120.0);
	EXPECT_EQ(DetectorPropertiesDataComponent::get(*set), nullptr);
	const auto points = TestSets::worldPoints(20);
	for (int i = 0; i < 10; ++i)
	{
		EXPECT_EQ(DetectorDataComponent::get(*set, i)->p_persistentIndexAndRange.value(), Eigen::Vector2i(i, 10));
		// Compares where the same points land in the image instead of comparing matrix entries, so
		// a common factor on a projection matrix would not matter.
		EXPECT_LT(TestSets::maxImageDistance(GeometryUtils::matrixGlToImage(*set, i), g.matrix(i, 10), points), 1e-9) << i;
	}
}

TEST(ConeBeamMetadata, InvalidParentIsRefused)
{
	TestSets::ensureRegistered();
	// The set has no images, which is what makes it invalid as a parent.
	SharedImageSet set;
	set.properties().setParam("topDown", false);
	Log::Capture capture;
	set.components().add(std::make_unique<ConeBeamMetadata>());
	EXPECT_EQ(capture.count("SharedImageSet passed to ConeBeamMetadata is invalid."), 1u);
	// The component stays in the set, as the lookup succeeds, but it has no parent.
	EXPECT_EQ(ConeBeamMetadata::get(set)->parentSet(), nullptr);
}
