// A generator's numeric parameters as one optimiser vector: what is wrapped, in which order and
// under which names, which frame setups a selection admits, and one recomputation per write.
#include "data/SourceDataComponent.h"
#include "geometry/GeometryGeneratorParameterWrapper.h"
#include "geometry/MotionModelGenerator.h"
#include "geometry/RelativePerFrameTransformationGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "tests/geometry/GeneratorTestSupport.h"

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	/// Every kind of parameter the wrapper meets, and setups with and without a frame number.
	class FixtureGenerator : public GeometryGenerator
	{
	public:
		FixtureGenerator()
		{
			registerParameter(&m_setup);
			registerParameter(&m_oddSetup);
		}
		std::unique_ptr<GeometryGenerator> clone() const override { return nullptr; }
		std::string id() const override { return "FixtureGenerator"; }

		Parameter<int> p_count{"count", 1, this};
		Parameter<double> p_scale{"scale", 2.0, this};
		Parameter<bool> p_flag{"flag", false, this};
		Parameter<Eigen::Vector3d> p_offset{"offset", Eigen::Vector3d::Zero(), this};
		SubProperty<RelativeTransformationSetupWrapper> m_setup{"transformationSetup"};
		SubProperty<RelativeTransformationSetupWrapper> m_oddSetup{"transformationSetup-abc"};

	protected:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet&, int) const override { return {}; }
		bool isEqual(const GeometryGenerator&) const override { return true; }
	};

	std::vector<std::string> partNames(const ParameterWrapperBase& w)
	{
		std::vector<std::string> out;
		for (int k = 0; k < w.dim(); ++k)
			out.push_back(w.name(k));
		return out;
	}

	/// Setup names (without the part suffix) in wrapper order.
	std::vector<std::string> wrappedSetups(const GeometryGeneratorParameterWrapper& w)
	{
		std::vector<std::string> out;
		for (const auto& part : w.children())
			out.push_back(part->name(0).substr(0, part->name(0).find(" transformation(")));
		return out;
	}

	/// Counts the writes of frame i's world-to-detector matrix.
	struct WriteCounter
	{
		WriteCounter(SharedImageSet& set, int i) { DetectorDataComponent::get(set, i)->p_matrixWorldToDetector.signalValueChanged.connect([this] { ++writes; }); }
		int writes = 0;
	};
}

TEST(GeometryGeneratorParameterWrapper, WrapsNumericParametersAndSetupsInOrder)
{
	auto set = TestSets::parametricSet(2);
	FixtureGenerator g;
	set->setSelection(Selection({0}));
	auto wrapper = g.createParameterWrapper(*set);
	EXPECT_EQ(wrapper->dim(), 1 + 3 + 16 + 16);
	const auto n = partNames(*wrapper);
	EXPECT_EQ(n[0], "scale");
	EXPECT_EQ(n[1], "offset[0]");
	EXPECT_EQ(n[4], "transformation Setup transformation(0,0)");
	// A suffix that is no frame number is wrapped whatever the selection.
	EXPECT_EQ(n[20], "transformation Setup abc transformation(0,0)");

	// In iso-centre mode the rotation comes before the offset, and the centre is not wrapped.
	g.m_setup->p_useIsoCenterParameters.setValue(true);
	wrapper = g.createParameterWrapper(*set);
	EXPECT_EQ(wrapper->dim(), 1 + 3 + 6 + 16);
	EXPECT_EQ(partNames(*wrapper)[4], "transformation Setup iso Rotation[0]");
	EXPECT_EQ(partNames(*wrapper)[7], "transformation Setup iso Center Offset[0]");

	SnapshotGenerator snapshot(*set);
	EXPECT_EQ(snapshot.createParameterWrapper(*set)->dim(), 0);
}

TEST(GeometryGeneratorParameterWrapper, SelectionChoosesTheFrameSetupsByPersistentIndex)
{
	auto set = TestSets::parametricSet(4);
	RelativePerFrameTransformationGenerator g(*set);
	EXPECT_EQ(wrappedSetups(*g.createParameterWrapper(*set)),
		(std::vector<std::string>{"transformation Setup 0", "transformation Setup 1", "transformation Setup 2", "transformation Setup 3"}));
	set->setSelection(Selection({2}));
	auto single = g.createParameterWrapper(*set);
	EXPECT_EQ(wrappedSetups(*single), (std::vector<std::string>{"transformation Setup 2"}));
	EXPECT_EQ(single->dim(), 16);

	// After frame 1 is removed, position 1 holds the frame of persistent index 2: its setup is the
	// one to optimise.
	ASSERT_TRUE(set->remove(1));
	set->setSelection(Selection({1}));
	EXPECT_EQ(wrappedSetups(*g.createParameterWrapper(*set)), (std::vector<std::string>{"transformation Setup 2"}));

	// The motion-model generator exposes every control point whatever the selection.
	MotionModelGenerator motion(*TestSets::parametricSet(4));
	motion.m_motionModel->p_optimizeCPPositions.setValue(true);
	EXPECT_EQ(motion.createParameterWrapper(*set)->dim(), 5 * 16 + 3);
}

TEST(GeometryGeneratorParameterWrapper, OneWriteRecomputesTheFramesOnce)
{
	auto set = TestSets::parametricSet(4);
	auto* metadata = ConeBeamMetadata::get(*set);
	auto& generator = dynamic_cast<ParametricGeometryGenerator&>(*metadata->selectedGenerator()->get());
	auto wrapper = generator.createParameterWrapper(*set);
	// The converted trajectory's setup is in iso-centre mode: rotation and offset, then the six numbers.
	ASSERT_TRUE(generator.m_transformationSetup->p_useIsoCenterParameters.value());
	ASSERT_EQ(wrapper->dim(), 6 + 5 + 2);

	// The six trajectory numbers change; the setup stays.
	std::vector<double> v = wrapper->values();
	for (int k = 6; k < 13; ++k)
		v[size_t(k)] += 3.0;
	WriteCounter frame1(*set, 1);
	wrapper->deserialize(v.data());
	EXPECT_EQ(frame1.writes, 1);
	EXPECT_EQ(generator.p_sourcePatDistance.value(), 603.0);
	EXPECT_EQ(DetectorDataComponent::get(*set, 1)->p_matrixWorldToDetector.value(), generator.computeFullGeometryRepresentation(*set, 1).matrixWorldToDetector);

	// Writing the same values again changes nothing and recomputes nothing.
	frame1.writes = 0;
	wrapper->deserialize(v.data());
	EXPECT_EQ(frame1.writes, 0);

	// A clone is a plain combined wrapper: each parameter's change recomputes the frames.
	auto plain = wrapper->clone();
	for (int k = 6; k < 13; ++k)
		v[size_t(k)] += 1.0;
	plain->deserialize(v.data());
	EXPECT_GT(frame1.writes, 1);
}
