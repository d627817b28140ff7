// The motion-model generator: control-point parameters kept in line with the model, records moved
// by the model's per-frame transformation, saving, loading, cloning and comparing.
#include "geometry/MotionModelGenerator.h"
#include "host/core/LogCapture.h"
#include "tests/geometry/GeneratorTestSupport.h"

#include <Eigen/LU>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	// Checks a generator that wraps a nested one and changes the nested records by control-point
	// transformations. The tests build it on a small parametric set, edit its model,
	// transformation and control-point parameters, and compare its records with those the nested
	// generator gives for the same frames. Model settings have to be made before control-point
	// values that should last, because a change of the model resets the locations and can rebuild
	// the transformations.
	std::vector<std::string> parameterNames(const auto& list)
	{
		std::vector<std::string> out;
		for (const auto& p : list)
			out.push_back(p->name());
		return out;
	}

	std::vector<double> locationValues(const std::vector<std::unique_ptr<MotionModelGenerator::LocationParameter>>& list)
	{
		std::vector<double> out;
		for (const auto& p : list)
			out.push_back(p->value());
		return out;
	}
}

TEST(MotionModelGenerator, ControlPointsFollowTheModel)
{
	auto set = TestSets::parametricSet(5);
	MotionModelGenerator generator(*set);
	EXPECT_EQ(generator.motionModel().numFrames(), 5);
	// Five transformations come from the three inner control points of the default model plus one
	// at each end. Locations exist only for the inner points, and the list stays empty until their
	// positions are to be optimized.
	EXPECT_EQ(parameterNames(generator.controlPointTransforms()),
		(std::vector<std::string>{"controlPointTransform-0", "controlPointTransform-1", "controlPointTransform-2", "controlPointTransform-3", "controlPointTransform-4"}));
	EXPECT_TRUE(generator.controlPointLocations().empty());

	generator.m_motionModel->p_optimizeCPPositions.setValue(true);
	EXPECT_EQ(parameterNames(generator.controlPointLocations()), (std::vector<std::string>{"controlPointLocation-0", "controlPointLocation-1", "controlPointLocation-2"}));
	// Even spacing puts inner point k of n at k / (n + 1); with n = 3 the first lies at 1 / 4 =
	// 0.25.
	EXPECT_EQ(locationValues(generator.controlPointLocations()), (std::vector<double>{0.25, 0.5, 0.75}));

	// Any change of the model returns the locations to even spacing; transformations survive
	// unless their list grows.
	generator.controlPointLocations()[1]->setValue(0.6);
	const Eigen::Matrix4d moved = TestSets::translation(1, 2, 3);
	generator.controlPointTransforms()[1]->setValue(moved);
	// Block mode leaves the number of control points as it is, so this change shows both rules at
	// once: the location 0.6 goes back to 0.5 while the moved transformation stays.
	generator.m_motionModel->p_blockMode.setValue(true);
	EXPECT_EQ(locationValues(generator.controlPointLocations()), (std::vector<double>{0.25, 0.5, 0.75}));
	EXPECT_EQ(generator.controlPointTransforms()[1]->value(), moved);

	generator.m_motionModel->p_useLastControlPoint.setValue(false); // b 5 -> 4: the first four stay
	ASSERT_EQ(generator.controlPointTransforms().size(), 4u);
	EXPECT_EQ(generator.controlPointTransforms()[1]->value(), moved);

	// Four inner points and the first one, still without a last one, make 4 + 1 = 5. Growing the
	// list drops the values kept so far, so the entry edited at index 1 is an identity again.
	generator.m_motionModel->p_numControlPoints.setValue(4); // b 4 -> 5: all rebuilt
	ASSERT_EQ(generator.controlPointTransforms().size(), 5u);
	EXPECT_EQ(generator.controlPointTransforms()[1]->value(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(locationValues(generator.controlPointLocations()), (std::vector<double>{0.2, 0.4, 0.6, 0.8}));
}

TEST(MotionModelGenerator, ControlPointTransformMovesItsFrame)
{
	// Five frames sit exactly on the five control points of the default model (locations 0, 0.25,
	// 0.5, 0.75, 1), so control point 2 moves frame 2 alone.
	auto set = TestSets::parametricSet(5);
	MotionModelGenerator generator(*set);
	const GeometryGenerator& nested = *generator.nestedGenerator();
	// With identity transformations the wrapper must add nothing, which gives the comparisons
	// below their base.
	TestSets::expectSameRecords(generator, nested, *set);

	const Eigen::Matrix4d T = TestSets::rigidMotion();
	generator.controlPointTransforms()[2]->setValue(T);
	struct Case
	{
		RelativeTransformationConfig::TransformationReference reference;
		bool keepSource;
	};
	// All four combinations run on one generator, so each result has to follow from the current
	// settings and not from an earlier pass.
	for (const Case c : {Case{RelativeTransformationConfig::World, true}, Case{RelativeTransformationConfig::World, false}, Case{RelativeTransformationConfig::Detector, true},
			 Case{RelativeTransformationConfig::Detector, false}})
	{
		generator.m_transformationConfig->p_reference.setValue(c.reference);
		generator.m_transformationConfig->p_keepSourceFixedRelativeToDetector.setValue(c.keepSource);
		for (int i = 0; i < 5; ++i)
		{
			const auto r = nested.computeFullGeometryRepresentation(*set, i);
			const auto m = generator.computeFullGeometryRepresentation(*set, i);
			if (i != 2)
			{
				EXPECT_TRUE(m.matrixWorldToDetector.isApprox(r.matrixWorldToDetector, 1e-12)) << i;
				EXPECT_LT((m.locationSourceInDetectorSpace - r.locationSourceInDetectorSpace).norm(), 1e-9) << i;
				continue;
			}
			const Eigen::Matrix4d W = r.matrixWorldToDetector;
			// W * T moves a point in world space before the change to detector space, T * W moves
			// it afterwards. The two products differ in general, so a swapped order shows up here.
			const Eigen::Matrix4d expected = c.reference == RelativeTransformationConfig::World ? Eigen::Matrix4d(W * T) : Eigen::Matrix4d(T * W);
			EXPECT_TRUE(m.matrixWorldToDetector.isApprox(expected, 1e-12)) << c.reference << c.keepSource;
			// W.inverse() takes the source back to world space and the moved matrix brings it into
			// the new detector space, so q belongs to a source that stayed in place while the
			// detector moved. With keepSource the detector-space position is unchanged instead,
			// which means the source travels with the detector.
			const Eigen::Vector4d q = expected * W.inverse() * r.locationSourceInDetectorSpace.homogeneous();
			const Eigen::Vector3d source = c.keepSource ? r.locationSourceInDetectorSpace : Eigen::Vector3d(q.head<3>() / q.w());
			EXPECT_LT((m.locationSourceInDetectorSpace - source).norm(), 1e-9) << c.reference << c.keepSource;
		}
	}
	// Between control points the pose values are halfway: a translation of 8 at control point 2
	// gives 4 on a frame between control points 1 and 2.
	auto nine = TestSets::parametricSet(9);
	MotionModelGenerator fine(*nine);
	fine.controlPointTransforms()[2]->setValue(TestSets::translation(8, 0, 0));
	// Nine frames lie 1 / 8 apart, so frame 3 sits at 0.375, midway between the control points at
	// 0.25 and 0.5.
	const auto r = fine.nestedGenerator()->computeFullGeometryRepresentation(*nine, 3);
	EXPECT_TRUE(fine.computeFullGeometryRepresentation(*nine, 3).matrixWorldToDetector.isApprox(r.matrixWorldToDetector * TestSets::translation(4, 0, 0), 1e-12));
}

TEST(MotionModelGenerator, SaveLoadAndCloneGiveIdenticalRecords)
{
	auto set = TestSets::parametricSet(6);
	MotionModelGenerator generator(*set);
	// The model settings precede the control-point edits, since a later change would put the
	// locations back to even spacing. Two inner points and two ends give four transformations, so
	// index 3 is the last one.
	generator.m_motionModel->p_optimizeCPPositions.setValue(true);
	generator.m_motionModel->p_numControlPoints.setValue(2);
	generator.m_transformationConfig->p_reference.setValue(RelativeTransformationConfig::Detector);
	generator.m_transformationConfig->p_keepSourceFixedRelativeToDetector.setValue(false);
	generator.controlPointTransforms()[1]->setValue(TestSets::rigidMotion());
	generator.controlPointTransforms()[3]->setValue(TestSets::translation(-3, 5, 2));
	generator.controlPointLocations()[0]->setValue(0.4);

	const auto saved = TestSets::savedText(generator);
	ASSERT_NE(saved, nullptr);
	const auto keys = saved->paramNames();
	ASSERT_GE(keys.size(), 2u);
	EXPECT_EQ(keys[0], "numTransformationSetups");
	EXPECT_EQ(keys[1], "id");
	int count = 0;
	saved->param("numTransformationSetups", count);
	EXPECT_EQ(count, 4);

	auto loaded = TestSets::loadGenerator(*saved);
	ASSERT_NE(loaded, nullptr);
	const auto& restored = dynamic_cast<MotionModelGenerator&>(*loaded);
	EXPECT_EQ(restored.motionModel().numFrames(), 6);
	// Even spacing for two inner points would give 1 / 3 here, so 0.4 shows that the saved
	// location outlasts the loading of the model settings.
	EXPECT_EQ(restored.controlPointLocations()[0]->value(), 0.4);
	TestSets::expectSameRecords(generator, *loaded, *set);
	EXPECT_TRUE(generator == *loaded);

	auto copy = generator.clone();
	TestSets::expectSameRecords(generator, *copy, *set);
	EXPECT_TRUE(generator == *copy);
	// If the copy shared its parameters with the generator, this edit would change both, and the
	// two checks that follow would fail.
	dynamic_cast<MotionModelGenerator&>(*copy).controlPointLocations()[1]->setValue(0.9);
	EXPECT_FALSE(generator == *copy);
	TestSets::expectSameRecords(generator, *loaded, *set);
}

TEST(MotionModelGenerator, EqualityLooksAtWhatMovesTheRecords)
{
	auto set = TestSets::parametricSet(4);
	MotionModelGenerator a(*set);
	struct Case
	{
		const char* what;
		void (*edit)(MotionModelGenerator&);
	};
	// Each edit meets transformations that are still identities, apart from the first, which sets
	// one. A new reference, for example, moves no record yet, so equality has to compare the
	// settings and not just the resulting records.
	const Case cases[] = {
		{"control-point transform", [](MotionModelGenerator& g) { g.controlPointTransforms()[0]->setValue(TestSets::translation(0, 0, 1e-3)); }},
		{"reference", [](MotionModelGenerator& g) { g.m_transformationConfig->p_reference.setValue(RelativeTransformationConfig::Detector); }},
		{"model setting", [](MotionModelGenerator& g) { g.m_motionModel->p_blockMode.setValue(true); }},
		{"nested generator", [](MotionModelGenerator& g) { dynamic_cast<ParametricGeometryGenerator*>(g.nestedGenerator())->p_angleRange.setValue(90.0); }},
	};
	for (const auto& c : cases)
	{
		// The clone needs a nested generator of its own: with a shared one, the last edit would
		// change both sides and they would still compare equal.
		auto b = a.clone();
		ASSERT_TRUE(a == *b);
		c.edit(dynamic_cast<MotionModelGenerator&>(*b));
		EXPECT_FALSE(a == *b) << c.what;
	}
}

TEST(MotionModelGenerator, FrameOutsideTheModelIsNotMoved)
{
	auto set = TestSets::parametricSet(3);
	MotionModelGenerator generator(*set);
	generator.controlPointTransforms()[0]->setValue(TestSets::translation(5, 0, 0));
	// Frame 0 gets the persistent index 9, beyond the three frames of the model. The lookup goes
	// by this index; by position in the set, frame 0 would take the translation of 5 from control
	// point 0.
	TestSets::setPersistentIndex(*set, 0, 9);
	Log::Capture log;
	const auto record = generator.computeFullGeometryRepresentation(*set, 0);
	EXPECT_EQ(record.matrixWorldToDetector, generator.nestedGenerator()->computeFullGeometryRepresentation(*set, 0).matrixWorldToDetector);
	// One error for the one call of the generator; the nested call above runs inside the same
	// capture and must add none.
	EXPECT_EQ(log.entries("CT.GeometryGenerator", Log::Error).size(), 1u);
}

TEST(MotionModelGenerator, FactoryBuildsFromASetAndWithout)
{
	auto set = TestSets::parametricSet(4);
	auto& factory = Singleton<GeometryGeneratorFactory>::instance();
	auto fromSet = factory.create("MotionModelGenerator", std::cref(*set));
	ASSERT_NE(fromSet, nullptr);
	EXPECT_EQ(dynamic_cast<MotionModelGenerator&>(*fromSet).motionModel().numFrames(), 4);
	// Without a set there is nothing to wrap, so the nested generator is null and has to be
	// checked before use.
	auto bare = factory.create("MotionModelGenerator", std::nullopt);
	ASSERT_NE(bare, nullptr);
	EXPECT_EQ(dynamic_cast<MotionModelGenerator&>(*bare).nestedGenerator(), nullptr);
	for (const char* kind : {"RelativeGlobalTransformationGenerator", "RelativePerFrameTransformationGenerator"})
	{
		auto g = factory.create(kind, std::cref(*set));
		ASSERT_NE(g, nullptr) << kind;
		EXPECT_EQ(g->id(), kind);
	}
}
