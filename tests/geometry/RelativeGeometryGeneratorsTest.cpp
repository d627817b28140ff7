// Generators that move a nested generator's records by transformation setups: which frame a
// setup moves, on which side the transformation acts, saving, loading, cloning and comparing.
#include "data/PerFrameGeometry.h"
#include "geometry/RelativeGlobalTransformationGenerator.h"
#include "geometry/RelativePerFrameTransformationGenerator.h"
#include "host/core/LogCapture.h"
#include "tests/geometry/GeneratorTestSupport.h"

#include <Eigen/LU>

using namespace Kestrion;
using namespace Kestrion::CT;
using Reference = RelativeTransformationConfig::TransformationReference;

namespace
{
	// One combination of the side on which the transformation acts and the rule for the source.
	// With keepSource the source's detector-space coordinates stay as they are.
	struct MoveCase
	{
		const char* what;
		Reference reference;
		bool keepSource;
	};

	// The save and load test picks entries 1 and 3 by index, so reordering the table changes what
	// that test covers.
	const MoveCase kMoveCases[] = {
		{"world, source with the detector", RelativeTransformationConfig::World, true},
		{"world, source fixed in the world", RelativeTransformationConfig::World, false},
		{"detector, source with the detector", RelativeTransformationConfig::Detector, true},
		{"detector, source fixed in the world", RelativeTransformationConfig::Detector, false},
		{"any other reference acts like detector", Reference(5), false},
	};

	/// The moved record, computed here from the definition: W T (world) or T W (otherwise), and the
	/// source kept in the world unless it moves with the detector.
	GeometryUtils::FullGeometryRepresentation movedRecord(GeometryUtils::FullGeometryRepresentation r, const Eigen::Matrix4d& T, const MoveCase& c)
	{
		// Copied before the record's matrix is overwritten, since the source correction below
		// needs the old matrix.
		const Eigen::Matrix4d W = r.matrixWorldToDetector;
		// The two products are different Eigen expression types, so each is converted to a matrix
		// to give the conditional operator a common type.
		r.matrixWorldToDetector = c.reference == RelativeTransformationConfig::World ? Eigen::Matrix4d(W * T) : Eigen::Matrix4d(T * W);
		if (!c.keepSource)
		{
			// The inverse of the old W takes the source to the world and the new matrix takes it
			// back to detector space. For T W this reduces to T applied to the source, for W T it
			// is W T W^-1.
			const Eigen::Vector4d q = r.matrixWorldToDetector * W.inverse() * r.locationSourceInDetectorSpace.homogeneous();
			r.locationSourceInDetectorSpace = q.head<3>() / q.w();
		}
		return r;
	}

	void expectRecord(const GeometryUtils::FullGeometryRepresentation& actual, const GeometryUtils::FullGeometryRepresentation& expected, const std::string& what)
	{
		// isApprox() is a relative comparison, while the source below is held to an absolute
		// distance. Index and range are integers and must match exactly.
		EXPECT_TRUE(actual.matrixWorldToDetector.isApprox(expected.matrixWorldToDetector, 1e-12)) << what;
		EXPECT_LT((actual.locationSourceInDetectorSpace - expected.locationSourceInDetectorSpace).norm(), 1e-9) << what;
		EXPECT_EQ(actual.persistentIndexAndRange, expected.persistentIndexAndRange) << what;
	}

	// Writes all three settings, so a setup reused from one case to the next keeps nothing of the
	// previous case.
	void configureSetup(RelativeTransformationSetupWrapper& s, const Eigen::Matrix4d& T, const MoveCase& c)
	{
		s.p_reference.setValue(c.reference);
		s.p_keepSourceFixedRelativeToDetector.setValue(c.keepSource);
		s.p_transformation.setValue(T);
	}
}

TEST(RelativePerFrameGenerator, SetupMovesOnlyTheFrameWithItsPersistentIndex)
{
	auto set = TestSets::parametricSet(4);
	// Positions 2 and 3 swap their persistent indices: setups follow the index, not the position.
	TestSets::setPersistentIndex(*set, 2, 3);
	// After both calls position 2 carries index 3 and position 3 carries index 2. The generator is
	// built afterwards.
	TestSets::setPersistentIndex(*set, 3, 2);
	RelativePerFrameTransformationGenerator generator(*set);
	ASSERT_EQ(generator.transformationSetups().size(), 4u);
	ASSERT_NE(generator.nestedGenerator(), nullptr);
	EXPECT_EQ(generator.nestedGenerator()->id(), "ParametricGeometryGenerator");
	const GeometryGenerator& nested = *generator.nestedGenerator();
	// Setups that have not been edited leave the nested generator's records as they are.
	TestSets::expectSameRecords(generator, nested, *set);

	for (const auto& c : kMoveCases)
	{
		const Eigen::Matrix4d T = TestSets::rigidMotion();
		configureSetup(generator.transformationSetups()[2]->value(), T, c);
		for (int i = 0; i < 4; ++i)
		{
			const auto reference = nested.computeFullGeometryRepresentation(*set, i);
			const auto record = generator.computeFullGeometryRepresentation(*set, i);
			// Setup 2 was configured, and index 2 sits at position 3, so only that frame may move.
			// A lookup by position would move frame 2 instead.
			expectRecord(record, i == 3 ? movedRecord(reference, T, c) : reference, std::string(c.what) + ", frame " + std::to_string(i));
		}
	}
}

// The four setups cover an untouched one, two given by a matrix with different references, and one
// given by iso-centre parameters, so each form has to survive saving and cloning.
TEST(RelativePerFrameGenerator, SaveLoadAndCloneGiveIdenticalRecords)
{
	auto set = TestSets::parametricSet(4);
	RelativePerFrameTransformationGenerator generator(*set);
	configureSetup(generator.transformationSetups()[1]->value(), TestSets::rigidMotion(), kMoveCases[1]);
	configureSetup(generator.transformationSetups()[2]->value(), TestSets::translation(3, 0, -2), kMoveCases[3]);
	auto& iso = generator.transformationSetups()[3]->value();
	iso.p_useIsoCenterParameters.setValue(true);
	iso.p_isoRotation.setValue(Eigen::Vector3d(4, -2, 9));
	iso.p_isoCenterOffset.setValue(Eigen::Vector3d(1, 2, 3));

	const auto saved = TestSets::savedText(generator);
	ASSERT_NE(saved, nullptr);
	int count = 0;
	EXPECT_TRUE(saved->param("numTransformationSetups", count));
	EXPECT_EQ(count, 4);
	// The nested generator is saved in a block of its own, whose id tells the loader which kind to
	// create.
	const Properties* nestedBlock = saved->subProperties("generator");
	ASSERT_NE(nestedBlock, nullptr);
	std::string nestedKind;
	EXPECT_TRUE(nestedBlock->param("id", nestedKind));
	EXPECT_EQ(nestedKind, "ParametricGeometryGenerator");

	auto loaded = TestSets::loadGenerator(*saved);
	ASSERT_NE(loaded, nullptr);
	TestSets::expectSameRecords(generator, *loaded, *set);
	EXPECT_TRUE(generator == *loaded);

	auto copy = generator.clone();
	TestSets::expectSameRecords(generator, *copy, *set);
	EXPECT_TRUE(generator == *copy);
	// The copy shares nothing: editing its setups or its nested generator leaves the source alone.
	auto& copied = dynamic_cast<RelativePerFrameTransformationGenerator&>(*copy);
	copied.transformationSetups()[0]->value().p_transformation.setValue(TestSets::translation(0, 5, 0));
	dynamic_cast<ParametricGeometryGenerator*>(copied.nestedGenerator())->p_sourceDetDistance.setValue(1200.0);
	// loaded was built before these edits and is independent of the copy, which makes it the
	// reference. If the copy shared its nested generator, the new distance of 1200 would show up
	// in generator and break the match.
	TestSets::expectSameRecords(generator, *loaded, *set);
	EXPECT_FALSE(generator == *copy);
}

// Here a single setup applies whatever a frame's index is, so each frame is compared with its own
// moved nested record.
TEST(RelativeGlobalGenerator, OneSetupMovesEveryFrame)
{
	auto set = TestSets::parametricSet(3);
	RelativeGlobalTransformationGenerator generator(*set);
	EXPECT_EQ(generator.m_generator.attribute("collapsible"), "false");
	const GeometryGenerator& nested = *generator.nestedGenerator();
	TestSets::expectSameRecords(generator, nested, *set);
	for (const auto& c : kMoveCases)
	{
		const Eigen::Matrix4d T = TestSets::rigidMotion();
		configureSetup(generator.m_transformationSetup.value(), T, c);
		for (int i = 0; i < 3; ++i)
			expectRecord(generator.computeFullGeometryRepresentation(*set, i), movedRecord(nested.computeFullGeometryRepresentation(*set, i), T, c), c.what);
	}
	// The last case left Reference(5) in the setup. It is replaced by a named value before saving,
	// while the matrix and the fixed source of that case stay.
	generator.m_transformationSetup->p_reference.setValue(RelativeTransformationConfig::Detector);
	// The saved properties are a temporary that lives until the end of this statement, which
	// covers the whole loading call.
	auto loaded = TestSets::loadGenerator(*TestSets::savedText(generator));
	ASSERT_NE(loaded, nullptr);
	TestSets::expectSameRecords(generator, *loaded, *set);
	TestSets::expectSameRecords(generator, *generator.clone(), *set);
}

// Clones a generator, changes one setting of the clone and compares the two, for the global and
// the per-frame kind alike. Each case changes a single setting, so a failure names the setting
// that the comparison treats wrongly.
TEST(RelativeGenerators, EqualityCoversEverythingThatMovesRecords)
{
	auto set = TestSets::parametricSet(3);
	struct Case
	{
		const char* what;
		// A plain function pointer is enough because the lambdas in the table capture nothing.
		void (*edit)(RelativeTransformationSetupWrapper&);
		bool equal;
	};
	// The first two cases bracket the matrix tolerance: a difference of 1e-10 still counts as
	// equal, one of 1e-6 does not.
	const Case cases[] = {
		{"matrix off by 1e-10", [](RelativeTransformationSetupWrapper& s) { s.p_transformation.setValue(TestSets::translation(1 + 1e-10, 1, 1)); }, true},
		{"matrix off by 1e-6", [](RelativeTransformationSetupWrapper& s) { s.p_transformation.setValue(TestSets::translation(1 + 1e-6, 1, 1)); }, false},
		{"reference", [](RelativeTransformationSetupWrapper& s) { s.p_reference.setValue(RelativeTransformationConfig::Detector); }, false},
		{"source rule", [](RelativeTransformationSetupWrapper& s) { s.p_keepSourceFixedRelativeToDetector.setValue(false); }, false},
	};
	for (const auto& c : cases)
	{
		RelativeGlobalTransformationGenerator a(*set);
		RelativePerFrameTransformationGenerator pa(*set);
		// Set before cloning, so that the matrix cases differ from the original only by their
		// small addition in x.
		a.m_transformationSetup->p_transformation.setValue(TestSets::translation(1, 1, 1));
		pa.transformationSetups()[1]->value().p_transformation.setValue(TestSets::translation(1, 1, 1));
		auto b = a.clone();
		auto pb = pa.clone();
		c.edit(dynamic_cast<RelativeGlobalTransformationGenerator&>(*b).m_transformationSetup.value());
		c.edit(dynamic_cast<RelativePerFrameTransformationGenerator&>(*pb).transformationSetups()[1]->value());
		EXPECT_EQ(a == *b, c.equal) << "global: " << c.what;
		EXPECT_EQ(pa == *pb, c.equal) << "per frame: " << c.what;
	}
	// The set of four frames is a temporary that is gone after this statement; the comparison
	// below works on the generators alone.
	RelativePerFrameTransformationGenerator four(*TestSets::parametricSet(4));
	RelativePerFrameTransformationGenerator three(*set);
	EXPECT_FALSE(four == three);
	RelativeGlobalTransformationGenerator global(*set);
	// Different generator kinds are unequal even though both were built from the same set and
	// neither was edited.
	EXPECT_FALSE(global == three);
}

TEST(RelativeGenerators, WithoutSelectedGeneratorTheNestedOneIsASnapshot)
{
	auto set = TestSets::perFrameSet(3);
	GeometryUtils::resetPersistentIndexAndRange(*set);
	// The constructor chooses the nested kind from the set: the parametric sets above led to a
	// parametric generator, this one leads to a snapshot.
	RelativeGlobalTransformationGenerator generator(*set);
	ASSERT_NE(generator.nestedGenerator(), nullptr);
	EXPECT_EQ(generator.nestedGenerator()->id(), "SnapshotGenerator");
}

TEST(RelativeGenerators, LoadingAnotherNestedKindRecreatesTheNestedGenerator)
{
	auto set = TestSets::parametricSet(3);
	RelativeGlobalTransformationGenerator overParametric(*set);

	auto plain = TestSets::perFrameSet(3);
	GeometryUtils::resetPersistentIndexAndRange(*plain);
	RelativeGlobalTransformationGenerator overSnapshot(*plain);
	overSnapshot.m_transformationSetup->p_transformation.setValue(TestSets::translation(0, 0, 4));
	const auto saved = TestSets::savedText(overSnapshot);
	// The saved block names a snapshot while a parametric generator is held, so loading has to
	// replace the nested object, not just set its parameters.
	overParametric.configure(saved.get());
	ASSERT_NE(overParametric.nestedGenerator(), nullptr);
	EXPECT_EQ(overParametric.nestedGenerator()->id(), "SnapshotGenerator");
	// Evaluated on plain because the snapshot was taken from that set's frames.
	TestSets::expectSameRecords(overParametric, overSnapshot, *plain);

	// A kind the factory does not know keeps the nested generator that is held.
	Properties unknown;
	// A complete configuration is written first and then only the nested id is changed, so the
	// unknown kind is the one thing wrong with it.
	overSnapshot.configuration(&unknown);
	unknown.subProperties("generator", true)->setParam("id", std::string("NoSuchGenerator"));
	// Capturing starts right before the call, so the count of 1 belongs to this load.
	Log::Capture log;
	overParametric.configure(&unknown);
	ASSERT_NE(overParametric.nestedGenerator(), nullptr);
	EXPECT_EQ(overParametric.nestedGenerator()->id(), "SnapshotGenerator");
	EXPECT_EQ(log.count("NoSuchGenerator is not a registered type."), 1u);
}

TEST(RelativeGenerators, MissingNestedGeneratorOrSetupLeavesFramesUnmovedAndSaysSo)
{
	auto set = TestSets::parametricSet(3);
	Log::Capture log;
	// Default construction leaves it without a nested generator.
	RelativeGlobalTransformationGenerator empty;
	const auto record = empty.computeFullGeometryRepresentation(*set, 1);
	EXPECT_EQ(record.matrixWorldToDetector, Eigen::Matrix4d::Identity());
	// Even without a nested generator the record carries the frame's index 1 and the frame count
	// 3.
	EXPECT_EQ(record.persistentIndexAndRange, Eigen::Vector2i(1, 3));
	EXPECT_EQ(log.entries("CT.GeometryGenerator", Log::Error).size(), 1u);

	RelativePerFrameTransformationGenerator generator(*set);
	// The generator was built with setups 0 to 2 for three frames, so index 7 has none. Changing
	// the index before construction would not test the same mismatch.
	TestSets::setPersistentIndex(*set, 2, 7);
	const auto unmoved = generator.computeFullGeometryRepresentation(*set, 2);
	EXPECT_EQ(unmoved.matrixWorldToDetector, generator.nestedGenerator()->computeFullGeometryRepresentation(*set, 2).matrixWorldToDetector);
	// The count is cumulative: one error from the empty generator and one from the missing setup.
	EXPECT_EQ(log.entries("CT.GeometryGenerator", Log::Error).size(), 2u);
}

TEST(RelativePerFrameGenerator, CarriesTheLegacyPerFrameMotionOver)
{
	// Legacy per-frame motion acts between the trajectory and the global iso-matrix; after the
	// conversion the relative per-frame generator must reproduce the legacy frame matrices, also
	// when the iso-matrix turns the volume and when the trajectory is stored as matrices.
	constexpr int kFrames = 6;
	struct Case
	{
		const char* what;
		void (*change)(ConeBeamGeometry&);
	};
	const Case cases[] = {
		{"circular", [](ConeBeamGeometry&) {}},
		{"rotated and shifted iso-centre", [](ConeBeamGeometry& g) {
			 g.reconRotX = 10;
			 g.angleStart = 30;
			 g.setIsoOffset(Eigen::Vector3d(4, -3, 9));
		 }},
		{"stored model matrices", [](ConeBeamGeometry& g) {
			 // The rotation is set before the loop, so the stored matrices contain it.
			 g.reconRotY = -7;
			 for (int i = 0; i < kFrames; ++i)
				 g.modelMatrices.push_back(g.modelMatrix(i, kFrames));
			 // Switched on after the loop, so modelMatrix() is not called while a partly filled
			 // list is marked as in use.
			 g.useMatrices = true;
		 }},
	};
	const auto points = TestSets::worldPoints(30);
	for (const auto& c : cases)
	{
		auto set = TestSets::projectionSet(kFrames);
		auto* metadata = ConeBeamMetadata::get(*set);
		// A reference into the metadata, so the changes below reach the set that is converted.
		ConeBeamGeometry& g = metadata->geometry();
		g = TestSets::circularGeometry();
		c.change(g);
		for (int i = 0; i < kFrames; ++i)
		{
			// Frame 0 gets the identity and the motion grows with the index: frame 5 is shifted by
			// (5, -10, 2.5) and turned by 0.1 radians. Frames with mixed-up motions would
			// therefore not match.
			Eigen::Matrix4d motion = TestSets::translation(i, -2.0 * i, 0.5 * i);
			motion.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.02 * i, Eigen::Vector3d::UnitX()).toRotationMatrix();
			g.frameIsoMatrices.push_back(motion);
		}
		// A copy made before the conversion, so the expected matrices come from the legacy input
		// whatever the conversion does to g.
		const ConeBeamGeometry legacy = g;
		metadata->syncToModernGeometry();
		const auto* selected = metadata->selectedGenerator();
		ASSERT_NE(selected, nullptr);
		ASSERT_NE(selected->get(), nullptr);
		EXPECT_EQ(selected->get()->id(), "RelativePerFrameTransformationGenerator");
		// The matrices are compared by where they project the points, so the tolerance is a
		// distance in the image and not a difference of matrix entries.
		for (int i = 0; i < kFrames; ++i)
			EXPECT_LT(TestSets::maxImageDistance(GeometryUtils::matrixGlToImage(*set, i), legacy.matrix(i, kFrames), points), 1e-9) << c.what << ", frame " << i;
	}
}
