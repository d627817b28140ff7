// The generator base, the snapshot generator and the two transformation generator bases.
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/FullGeometryRepresentation.h"
#include "data/PerFrameGeometry.h"
#include "data/SourceDataComponent.h"
#include "frame/CTFactories.h"
#include "geometry/GlobalTransformationGeneratorBase.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/PerFrameTransformationGeneratorBase.h"
#include "geometry/SnapshotGenerator.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "tests/data/ConeBeamMetadataTestSets.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	/// A kind that places every frame at the identity and counts its own comparisons.
	class CountingGenerator : public GeometryGenerator
	{
	public:
		// The kind is a constructor argument so that two objects of the same class can report
		// different ids.
		explicit CountingGenerator(std::string kind = "CountingGenerator")
			: m_kind(std::move(kind))
		{
		}
		std::unique_ptr<GeometryGenerator> clone() const override { return std::make_unique<CountingGenerator>(*this); }
		std::string id() const override { return m_kind; }
		// Mutable because isEqual is const and still has to count its calls.
		mutable int comparisons = 0;

	protected:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet&, int i) const override
		{
			// The source distance grows with the frame number, so a record shows which frame it
			// was computed for. The index and range stay at -1, leaving it to the base class to
			// supply the frame's own.
			return GeometryUtils::FullGeometryRepresentation(Eigen::Vector3d(0, 0, -100.0 - i), Eigen::Matrix4d::Identity(), Eigen::Vector2i(-1, -1));
		}
		bool isEqual(const GeometryGenerator&) const override
		{
			// Always answering true means that an unequal result must have been decided before
			// this call.
			++comparisons;
			return true;
		}

	private:
		std::string m_kind;
	};

	/// A concrete kind over one of the transformation bases, which are abstract.
	template <class Base>
	class Concrete : public Base
	{
	public:
		using Base::Base;
		// Cloning goes through the copy constructor, so it copies whatever the base's copy
		// constructor copies.
		std::unique_ptr<GeometryGenerator> clone() const override { return std::make_unique<Concrete>(*this); }
		std::string id() const override { return "Concrete"; }

	protected:
		// The records are empty; tests on these types look only at setups and configuration.
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet&, int) const override { return {}; }
		bool isEqual(const GeometryGenerator&) const override { return true; }
	};
	using PerFrameBase = Concrete<detail::PerFrameTransformationGeneratorBase>;
	using GlobalBase = Concrete<detail::GlobalTransformationGeneratorBase>;

	// Returns a copy, so a matrix taken before an edit keeps its old value. The frame must have a
	// detector component, as the pointer is not checked.
	Eigen::Matrix4d detectorOf(const SharedImageSet& set, int i) { return DetectorDataComponent::get(set, i)->p_matrixWorldToDetector.value(); }
}

TEST(GeometryGenerator, RecordsCarryTheFramesIndexAndRange)
{
	auto set = TestSets::perFrameSet(4);
	// Frame 2 gets an index that differs from its position, so the two cannot be mixed up in the
	// check below.
	DetectorDataComponent::get(*set, 2)->p_persistentIndexAndRange.setValue(Eigen::Vector2i(7, 9));
	set->setSelection(Selection(std::vector<int>{1}));
	CountingGenerator g;
	const auto records = g.computeFullGeometryRepresentation(*set);
	// Every frame, whatever the selection.
	ASSERT_EQ(records.size(), 4u);
	// The generator itself returned (-1, -1), so these numbers were filled in from the frame by
	// the public method.
	EXPECT_EQ(records[2].persistentIndexAndRange, Eigen::Vector2i(7, 9));
	EXPECT_EQ(records[0].persistentIndexAndRange, Eigen::Vector2i(-1, -1));
	// Frame 3 gives -100 - 3 = -103.
	EXPECT_EQ(records[3].locationSourceInDetectorSpace.z(), -103.0);
	EXPECT_TRUE(g.computeFullGeometryRepresentation(*TestSets::perFrameSet(0)).empty());
}

TEST(GeometryGenerator, KindsCompareByIdBeforeTheirOwnComparison)
{
	CountingGenerator a, b, other("OtherKind");
	EXPECT_FALSE(a == other);
	// Different ids settle the comparison, and isEqual is not called at all.
	EXPECT_EQ(a.comparisons, 0);
	EXPECT_TRUE(a == b);
	// With equal ids the left operand's isEqual runs exactly once.
	EXPECT_EQ(a.comparisons, 1);

	Properties p;
	a.configuration(&p);
	ASSERT_FALSE(p.paramNames().empty());
	EXPECT_EQ(p.paramNames().front(), "id");
	EXPECT_EQ(p.paramAttribute("id", "hidden"), "true");
	// A null target is accepted and must not crash.
	a.configuration(nullptr);
}

TEST(SnapshotGenerator, StoresEveryFrameReadOnly)
{
	auto set = TestSets::trajectorySet(3);
	SnapshotGenerator snapshot(*set);
	Properties p;
	snapshot.configuration(&p);
	// The kind's own entry comes before the id, which the base adds last.
	EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"numStoredGeometries", "id"}));
	std::uint64_t count = 0;
	ASSERT_TRUE(p.param("numStoredGeometries", count));
	EXPECT_EQ(count, 3u);
	EXPECT_EQ(p.paramAttribute("numStoredGeometries", "hidden"), "true");
	std::vector<std::string> blocks;
	for (const Properties* block : p.subPropertiesList())
		blocks.push_back(block->name());
	EXPECT_EQ(blocks, (std::vector<std::string>{"storedGeometry-0", "storedGeometry-1", "storedGeometry-2"}));
	const auto& stored = snapshot.storedGeometries()[1]->value();
	// The snapshot marks its stored source position, matrix and index as read-only.
	EXPECT_EQ(stored.p_sourceComponent->p_locationSourceInDetectorSpace.attribute("read-only"), "true");
	EXPECT_EQ(stored.p_detectorComponent->p_matrixWorldToDetector.attribute("read-only"), "true");
	EXPECT_EQ(stored.p_detectorComponent->p_persistentIndexAndRange.attribute("read-only"), "true");

	// Later edits of the frames do not reach the snapshot, which gives back what it stored.
	const Eigen::Matrix4d frame1 = detectorOf(*set, 1);
	DetectorDataComponent::get(*set, 1)->p_matrixWorldToDetector.setValue(Eigen::Matrix4d::Identity());
	const auto record = snapshot.computeFullGeometryRepresentation(*set, 1);
	EXPECT_EQ(record.matrixWorldToDetector, frame1);
	// The record also carries the image's descriptor in world space, here 60 pixels wide.
	ASSERT_TRUE(record.imageDescriptorWorld.has_value());
	EXPECT_EQ(record.imageDescriptorWorld->descriptor.width, 60);
}

TEST(SnapshotGenerator, FramesFindTheirEntryByPersistentIndex)
{
	auto set = TestSets::trajectorySet(4);
	ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
	std::vector<Eigen::Matrix4d> before;
	for (int i = 0; i < 4; ++i)
		before.push_back(detectorOf(*set, i));
	// The snapshot must be taken while all four frames are present, because the removal below
	// shifts the positions.
	m.addGenerator(std::make_unique<SnapshotGenerator>(*set), true);
	set->remove(0);
	ASSERT_EQ(set->size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		const auto record = m.selectedGenerator()->get()->computeFullGeometryRepresentation(*set, i);
		// After the removal position i holds the frame of persistent index i + 1, so position 0
		// must give the second stored matrix. Looking up by position would give the removed
		// frame's.
		EXPECT_EQ(record.matrixWorldToDetector, before[size_t(i) + 1]) << i;
		// The range stays 4 although only three frames are left.
		EXPECT_EQ(record.persistentIndexAndRange, Eigen::Vector2i(i + 1, 4));
	}

	// An index without an entry falls back to the identity, with an error.
	DetectorDataComponent::get(*set, 0)->p_persistentIndexAndRange.setValue(Eigen::Vector2i(9, 4));
	Log::Capture capture;
	// This snapshot is taken after the index was changed, and 9 still finds nothing. The index
	// therefore counts into the list of entries, here 0 to 2, and is not matched against the
	// indices stored in them.
	const auto record = SnapshotGenerator(*set).computeFullGeometryRepresentation(*set, 0);
	EXPECT_EQ(record.matrixWorldToDetector, Eigen::Matrix4d::Identity());
	EXPECT_EQ(capture.entries("CT.GeometryGenerator", Log::Error).size(), 1u);
}

TEST(SnapshotGenerator, ConfigureByStoredCount)
{
	auto set = TestSets::trajectorySet(3);
	SnapshotGenerator snapshot(*set);
	Properties saved;
	snapshot.configuration(&saved);

	// Read back into an empty snapshot through the properties text: equal, entries without "read-only".
	auto text = PropertiesIO::loadFromString(PropertiesIO::saveToString(saved));
	ASSERT_NE(text, nullptr);
	SnapshotGenerator read;
	read.configure(text.get());
	ASSERT_EQ(read.storedGeometries().size(), 3u);
	EXPECT_TRUE(read == snapshot);
	// The values survive the round trip but the attribute does not: entries built by configure are
	// not marked.
	EXPECT_EQ(read.storedGeometries()[0]->value().p_detectorComponent->p_matrixWorldToDetector.attribute("read-only"), "");

	struct Case
	{
		const char* what;
		std::int64_t count;
		size_t entries;
		// Whether entry 0 still holds frame 0's matrix after configuring.
		bool firstKept;
	};
	// Starting from three entries, a count of 2 keeps the first two, 5 builds five new ones so
	// that the stored matrices are gone, and -4 leaves all three in place and logs a warning.
	for (const Case& c : {Case{"smaller cuts the tail", 2, 2, true}, Case{"larger replaces all", 5, 5, false}, Case{"negative is refused", -4, 3, true}})
	{
		SnapshotGenerator target(*set);
		Properties p;
		// Only the count is set and no entry blocks come with it. In that situation a larger count
		// is accepted, unlike the saved list further down.
		p.setParam("numStoredGeometries", static_cast<int>(c.count));
		Log::Capture capture;
		target.configure(&p);
		ASSERT_EQ(target.storedGeometries().size(), c.entries) << c.what;
		EXPECT_EQ(target.storedGeometries()[0]->value().p_detectorComponent->p_matrixWorldToDetector.value() == detectorOf(*set, 0), c.firstKept) << c.what;
		EXPECT_EQ(capture.entries("CT.GeometryGenerator", Log::Warning).size(), c.count < 0 ? 1u : 0u) << c.what;
	}

	// A saved list that claims more entries than it carries is refused, not grown to its count.
	Properties claiming = saved;
	// The copy still carries its three entry blocks, so the count can be checked against them. The
	// target keeps its own three entries and the message names both numbers.
	claiming.setParam("numStoredGeometries", 2000000000);
	SnapshotGenerator target(*set);
	Log::Capture capture;
	target.configure(&claiming);
	EXPECT_EQ(target.storedGeometries().size(), 3u);
	EXPECT_EQ(capture.count("Ignoring numStoredGeometries = 2000000000: only 3 stored geometries are present."), 1u);
}

TEST(SnapshotGenerator, EqualityAndClones)
{
	auto set = TestSets::trajectorySet(2);
	SnapshotGenerator a(*set);
	auto clone = a.clone();
	EXPECT_TRUE(*clone == a);
	auto& copy = static_cast<SnapshotGenerator&>(*clone);
	// Unlike a configuration round trip, cloning keeps the attribute.
	EXPECT_EQ(copy.storedGeometries()[1]->value().p_sourceComponent->p_locationSourceInDetectorSpace.attribute("read-only"), "true");

	// Rounding below 1e-12 is equal; a real difference is not.
	auto& detector = *copy.storedGeometries()[1]->value().p_detectorComponent;
	const Eigen::Matrix4d m = detector.p_matrixWorldToDetector.value();
	// The attribute does not stop setValue in code, which lets the test alter the clone directly.
	detector.p_matrixWorldToDetector.setValue(m * (1 + 1e-14));
	EXPECT_TRUE(copy == a);
	detector.p_matrixWorldToDetector.setValue(m * (1 + 1e-9));
	EXPECT_FALSE(copy == a);
	// A snapshot with one entry is not equal to one with two.
	EXPECT_FALSE(SnapshotGenerator(*TestSets::perFrameSet(1)) == a);
	// The edits to the clone did not reach the original, so the clone owns its own entries.
	EXPECT_EQ(a.storedGeometries()[1]->value().p_detectorComponent->p_matrixWorldToDetector.value(), m);
}

TEST(TransformationGeneratorBases, PerFrameSetupsByCount)
{
	// The set is a temporary that is gone after this statement, while the generator is used to the
	// end of the test.
	PerFrameBase fromSet(*TestSets::perFrameSet(3));
	ASSERT_EQ(fromSet.transformationSetups().size(), 3u);
	EXPECT_EQ(fromSet.transformationSetups()[2]->name(), "transformationSetup-2");
	EXPECT_TRUE(PerFrameBase(*TestSets::perFrameSet(0)).transformationSetups().empty());
	Properties p;
	fromSet.configuration(&p);
	// The count is written first, ahead of the setups it describes.
	EXPECT_EQ(p.paramNames().front(), "numTransformationSetups");
	EXPECT_EQ(p.paramAttribute("numTransformationSetups", "hidden"), "true");
	ASSERT_NE(p.subProperties("transformationSetup-1"), nullptr);

	Eigen::Matrix4d shift = Eigen::Matrix4d::Identity();
	// A translation of 4 along y serves as a marker: a fresh setup is the identity, so finding the
	// shift proves that the old setup was kept.
	shift(1, 3) = 4.0;
	struct Case
	{
		const char* what;
		int count;
		size_t entries;
		bool shiftKept;
	};
	// A generator with three setups is given only a count. Counts of 2 and 3 keep the marked first
	// setup, 5 replaces all of them with fresh ones, and -1 changes nothing.
	for (const Case& c : {Case{"smaller keeps the first", 2, 2, true}, Case{"larger builds fresh setups", 5, 5, false}, Case{"negative is refused", -1, 3, true},
			 Case{"equal keeps all", 3, 3, true}})
	{
		PerFrameBase g(*TestSets::perFrameSet(3));
		g.transformationSetups()[0]->value().p_transformation.setValue(shift);
		Properties q;
		q.setParam("numTransformationSetups", c.count);
		Log::Capture capture;
		g.configure(&q);
		ASSERT_EQ(g.transformationSetups().size(), c.entries) << c.what;
		EXPECT_EQ(g.transformationSetups()[0]->value().p_transformation.value() == shift, c.shiftKept) << c.what;
		// The last name ends in the number of entries minus one, so numbering stays consecutive
		// from 0 after a resize.
		EXPECT_EQ(g.transformationSetups().back()->name(), "transformationSetup-" + std::to_string(c.entries - 1));
	}

	// A saved list comes back with its values, also into a generator made without a set.
	fromSet.transformationSetups()[1]->value().p_transformation.setValue(shift);
	Properties saved;
	fromSet.configuration(&saved);
	// This starts with no setups, so both the number and the values have to come from the saved
	// properties.
	PerFrameBase read;
	read.configure(&saved);
	ASSERT_EQ(read.transformationSetups().size(), 3u);
	EXPECT_EQ(read.transformationSetups()[1]->value().p_transformation.value(), shift);
	// The copy constructor carries the setup values over too.
	PerFrameBase copy(fromSet);
	EXPECT_EQ(copy.transformationSetups()[1]->value().p_transformation.value(), shift);
}

TEST(TransformationGeneratorBases, GlobalBaseHoldsOneIdentitySetup)
{
	// Building from a set or without one must give the same result, since a single setup serves
	// all frames.
	for (const GlobalBase& g : {GlobalBase(), GlobalBase(*TestSets::perFrameSet(2))})
	{
		EXPECT_EQ(g.m_transformationSetup.name(), "transformationSetup");
		EXPECT_EQ(g.m_transformationSetup->p_transformation.value(), Eigen::Matrix4d::Identity());
		Properties p;
		g.configuration(&p);
		EXPECT_NE(p.subProperties("transformationSetup"), nullptr);
	}
}

TEST(GeometryGeneratorFactory, CreatesTheDataModelKinds)
{
	// The kinds have to be registered before the factory is asked for them by name.
	TestSets::ensureRegistered();
	auto set = TestSets::trajectorySet(3);
	auto& factory = Singleton<GeometryGeneratorFactory>::instance();
	// Without a set there is nothing to store, yet the factory still returns a usable, empty
	// generator that configure can fill.
	auto empty = factory.create("SnapshotGenerator", std::nullopt);
	ASSERT_NE(empty, nullptr);
	EXPECT_TRUE(static_cast<SnapshotGenerator&>(*empty).storedGeometries().empty());
	// The set is passed by reference wrapper, and the new snapshot stores one entry for each of
	// its three frames.
	auto snapshot = factory.create("SnapshotGenerator", std::cref(*set));
	EXPECT_EQ(static_cast<SnapshotGenerator&>(*snapshot).storedGeometries().size(), 3u);
	auto parametric = factory.create("ParametricGeometryGenerator", std::nullopt);
	ASSERT_NE(parametric, nullptr);
	// Without a set the result equals a default-constructed generator.
	EXPECT_TRUE(*parametric == ParametricGeometryGenerator());
	auto fitted = factory.create("ParametricGeometryGenerator", std::cref(*set));
	// With a set the parameters are derived from its frames; the angle range is compared with a
	// tolerance because it is computed from matrices.
	EXPECT_NEAR(static_cast<ParametricGeometryGenerator&>(*fitted).p_angleRange.value(), 150.0, 1e-6);
}
