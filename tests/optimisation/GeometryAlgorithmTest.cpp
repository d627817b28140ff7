// The interactive geometry algorithm: its actions on legacy and per-frame sets, the generator
// choices, the configuration that carries the current frame's geometry, and its change signal.
#include "data/DetectorDataComponent.h"
#include "data/GeometryGenerator.h"
#include "frame/CTFactories.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "optimisation/GeometryAlgorithm.h"
#include "tests/optimisation/OptimisationFixtures.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::OptimisationTest;

namespace
{
	// Keeps the order in which actions() lists its entries, so comparing the result with a literal
	// list checks order as well as content.
	std::vector<std::string> actionIds(const Algorithm& a)
	{
		std::vector<std::string> ids;
		for (const auto& action : a.actions())
			ids.push_back(action.id);
		return ids;
	}
}

TEST(GeometryAlgorithm, ActionsFollowTheRepresentationAtConstruction)
{
	auto legacy = legacyScan(4);
	GeometryAlgorithm onLegacy(*legacy);
	// A legacy set gets six actions with the switch in front; a per-frame set, checked at the end,
	// gets the other five.
	EXPECT_EQ(actionIds(onLegacy), (std::vector<std::string>{"switchToModernGeometry", "installGenerator", "applyGenerator", "resetPersistentIndexAndRange",
	                                                          "removeSelectedGenerator", "clearGenerators"}));
	EXPECT_EQ(onLegacy.actions()[0].label, "Switch to modern geometry");
	EXPECT_EQ(onLegacy.p_plotGeometry.attribute("read-only"), "true");
	EXPECT_EQ(onLegacy.p_loadMatrices.attribute("hidden"), "true");

	// Every other action refuses on a legacy set, with the same message, and changes nothing.
	Log::Capture log;
	for (const char* id : {"installGenerator", "applyGenerator", "resetPersistentIndexAndRange", "removeSelectedGenerator", "clearGenerators"})
		EXPECT_EQ(onLegacy.runAction(id), 1) << id;
	EXPECT_EQ(log.count("This action is not available for legacy geometry."), 5u);
	EXPECT_TRUE(ConeBeamMetadata::get(*legacy)->usingLegacyGeometry());

	EXPECT_EQ(onLegacy.runAction("switchToModernGeometry"), 0);
	EXPECT_FALSE(ConeBeamMetadata::get(*legacy)->usingLegacyGeometry());
	EXPECT_EQ(onLegacy.p_plotGeometry.attribute("read-only"), "false");
	// The list belongs to the construction: after the switch this object still lists six actions,
	// while an algorithm built on a per-frame set lists five. The read-only attribute, in
	// contrast, has followed the switch.
	EXPECT_EQ(actionIds(onLegacy).size(), 6u);

	auto modern = modernScan(4);
	GeometryAlgorithm onModern(*modern);
	EXPECT_EQ(actionIds(onModern).front(), "installGenerator");
	EXPECT_EQ(actionIds(onModern).size(), 5u);
}

TEST(GeometryAlgorithm, GeneratorChoicesAndInstallation)
{
	auto set = modernScan(4);
	auto* metadata = ConeBeamMetadata::get(*set);
	GeometryAlgorithm algorithm(*set);

	std::string expected;
	// The expectation is built from the factory, so registering another generator kind does not
	// break the test. Kinds A and B give "A,B,"; dropping the last comma and adding ",none" leaves
	// "A,B,none". At least one kind must be registered, because pop_back on an empty string is
	// undefined.
	for (const auto& id : Singleton<GeometryGeneratorFactory>::instance().availableTypes())
		expected += id + ",";
	expected.pop_back();
	EXPECT_EQ(algorithm.p_generatorId.attribute("values"), expected + ",none");
	EXPECT_EQ(algorithm.p_generatorId.value(), "none");

	Log::Capture log;
	EXPECT_EQ(algorithm.installGenerator(), 1);
	EXPECT_EQ(algorithm.applyGenerator(), 1);
	EXPECT_EQ(log.count("No generator selected."), 2u);

	// The fixture's set can already hold generators, so positions and counts below are relative to
	// this number.
	const size_t before = metadata->generatorCount();
	algorithm.p_generatorId.setValue(std::string("ParametricGeometryGenerator"));
	algorithm.p_storeGeometrySnapshot.setValue(true);
	EXPECT_EQ(algorithm.installGenerator(), 0);
	const auto keys = metadata->generatorKeys();
	// Must stop the test on failure, since the next lines index up to keys[before + 1].
	ASSERT_EQ(keys.size(), before + 2);
	EXPECT_EQ(keys[before], "SnapshotGenerator-0");
	EXPECT_EQ(keys[before + 1], "ParametricGeometryGenerator-1");
	EXPECT_EQ(metadata->p_selectedGenerator.value(), std::optional<std::string>("ParametricGeometryGenerator-1"));
	// The key list reaches "plotRelativeTo" through the metadata's change signal.
	EXPECT_NE(algorithm.p_plotRelativeTo.attribute("values").find("SnapshotGenerator-0"), std::string::npos);

	// An unknown kind installs nothing, not even a snapshot, and is refused.
	algorithm.p_generatorId.setValue(std::string("NoSuchGenerator"));
	// The snapshot setting is still on, so a snapshot stored before the kind was checked would
	// show up here as one key too many.
	EXPECT_EQ(algorithm.installGenerator(), 1);
	EXPECT_EQ(metadata->generatorCount(), before + 2);

	// Removal leaves nothing selected instead of moving on to a neighbour, which is why the second
	// call returns 1.
	EXPECT_EQ(algorithm.removeSelectedGenerator(), 0);
	EXPECT_FALSE(metadata->p_selectedGenerator.value());
	EXPECT_EQ(algorithm.removeSelectedGenerator(), 1);
	EXPECT_EQ(algorithm.clearGenerators(), 0);
	EXPECT_EQ(metadata->generatorCount(), 0u);
	// Clearing an empty list succeeds, unlike removing without a selection.
	EXPECT_EQ(algorithm.clearGenerators(), 0);
}

TEST(GeometryAlgorithm, ApplyAndRenumberRewriteTheFrames)
{
	auto set = modernScan(5);
	GeometryAlgorithm algorithm(*set);
	auto* detector = DetectorDataComponent::get(*set, 2);
	ASSERT_NE(detector, nullptr);
	// A copy, so the edit and the rewrite below cannot change what the result is compared with.
	const Eigen::Matrix4d original = detector->p_matrixWorldToDetector.value();
	Eigen::Matrix4d edited = original;
	edited(0, 3) += 5.0;
	detector->p_matrixWorldToDetector.setValue(edited);

	algorithm.p_generatorId.setValue(std::string("ParametricGeometryGenerator"));
	EXPECT_EQ(algorithm.applyGenerator(), 0);
	// The component is fetched again instead of reusing the earlier pointer, so the check does not
	// depend on that object outliving the rewrite.
	EXPECT_TRUE(DetectorDataComponent::get(*set, 2)->p_matrixWorldToDetector.value().isApprox(original));

	// Neither number fits frame 2 of 5, whose reset value is (2, 5), so a reset that skipped this
	// frame or wrote only one of the two entries would be noticed.
	DetectorDataComponent::get(*set, 2)->p_persistentIndexAndRange.setValue(Eigen::Vector2i(7, 9));
	EXPECT_EQ(algorithm.resetPersistentIndexAndRange(), 0);
	for (int i = 0; i < 5; ++i)
		EXPECT_EQ(DetectorDataComponent::get(*set, i)->p_persistentIndexAndRange.value(), Eigen::Vector2i(i, 5));
}

TEST(GeometryAlgorithm, ConfigurationKeepsTheCurrentFramesBlocks)
{
	auto set = modernScan(6);
	auto* metadata = ConeBeamMetadata::get(*set);
	metadata->addGenerator(Singleton<GeometryGeneratorFactory>::instance().create("SnapshotGenerator", std::cref(*set)), true);
	// This must be the key of the snapshot generator just added, because the stored geometry
	// blocks are looked up under it below.
	const std::string key = *metadata->p_selectedGenerator.value();
	GeometryAlgorithm algorithm(*set);
	// Set after the algorithm is constructed, so configuration() has to read the current frame
	// when it is called, not remember an earlier one.
	set->setCurrentFrame(3);

	Properties p;
	algorithm.configuration(&p);
	EXPECT_TRUE(p.hasParam("generatorId"));
	EXPECT_TRUE(p.hasParam("selectedGenerator"));
	EXPECT_TRUE(p.hasParam("matrixWorldToDetector"));
	const Properties* block = p.subProperties(key);
	ASSERT_NE(block, nullptr);
	std::vector<std::string> stored;
	for (const Properties* sub : block->subPropertiesList())
		if (sub->name().starts_with("storedGeometry-"))
			stored.push_back(sub->name());
	// Six frames exist, and only the block of frame 3 may be left.
	EXPECT_EQ(stored, std::vector<std::string>{"storedGeometry-3"});

	// Nested blocks are pruned too; the bare prefix is descended into; a block without a number is kept.
	Properties tree;
	Properties* generator = tree.addSubProperties("generator");
	// With frame 3 to keep, only the first name clearly belongs to another frame. The third, with
	// its blank and trailing letter, stays whether it is read as 3 or as no number.
	for (const char* name : {"transformationSetup-1", "transformationSetup-3", "transformationSetup- 3x", "transformationSetup-abc"})
		generator->addSubProperties(name);
	// The inner block belongs to frame 2 and has to go, while its parent stays and ends up with no
	// children.
	generator->addSubProperties("transformationSetup-")->addSubProperties("transformationSetup-2");
	GeometryAlgorithm::prunePerFrameBlocks(tree, "transformationSetup-", 3);
	std::vector<std::string> kept;
	for (const Properties* sub : generator->subPropertiesList())
		kept.push_back(sub->name());
	EXPECT_EQ(kept, (std::vector<std::string>{"transformationSetup-3", "transformationSetup- 3x", "transformationSetup-abc", "transformationSetup-"}));
	EXPECT_EQ(generator->subProperties("transformationSetup-")->subPropertiesCount(), 0u);
}

TEST(GeometryAlgorithm, ConfigureWithoutTheGeneratorBlockLeavesTheGenerator)
{
	auto set = modernScan(4);
	auto* metadata = ConeBeamMetadata::get(*set);
	GeometryAlgorithm algorithm(*set);
	Properties before;
	// The generator's settings are compared as a whole, before and after, so a reset of a single
	// value is enough to fail the test.
	metadata->selectedGenerator()->get()->configuration(&before);

	Properties p;
	algorithm.configuration(&p);
	// Only the generator's own block is taken out; the rest of the configuration stays. The
	// changed snapshot setting proves that configure() did read that rest, so an unchanged
	// generator is not simply the result of nothing being applied.
	p.deleteSubProperty(p.subProperties(*metadata->p_selectedGenerator.value()));
	p.setParam("storeGeometrySnapshot", true);
	algorithm.configure(&p);
	EXPECT_TRUE(algorithm.p_storeGeometrySnapshot.value());
	Properties after;
	metadata->selectedGenerator()->get()->configuration(&after);
	EXPECT_EQ(before, after);
}

TEST(GeometryAlgorithm, ChangeSignalFollowsSelectionFramesGeneratorAndMetadata)
{
	auto set = modernScan(4);
	auto* metadata = ConeBeamMetadata::get(*set);
	GeometryAlgorithm algorithm(*set);
	int emitted = 0;
	algorithm.signalParametersChanged.connect([&] { ++emitted; });
	// The counter restarts for each change, so a signal from an earlier step cannot satisfy a
	// later one. One change may signal more than once, hence "greater than zero" and not an exact
	// count.
	auto expectEmits = [&](const char* what, const std::function<void()>& change) {
		emitted = 0;
		change();
		EXPECT_GT(emitted, 0) << what;
	};
	expectEmits("selection", [&] { set->setSelection(Selection({1})); });
	expectEmits("frame geometry", [&] {
		auto* d = DetectorDataComponent::get(*set, 1);
		Eigen::Matrix4d m = d->p_matrixWorldToDetector.value();
		m(1, 3) += 1.0;
		d->p_matrixWorldToDetector.setValue(m);
	});
	// Needs a selected generator, so the step that clears the selection has to stay last.
	expectEmits("generator", [&] { metadata->selectedGenerator()->get()->signalParametersChanged.emitSignal(); });
	expectEmits("metadata", [&] { metadata->p_globalScaling.setValue(2.0); });
	expectEmits("selected generator", [&] { metadata->p_selectedGenerator.setValue(std::optional<std::string>()); });
}

TEST(GeometryAlgorithm, CompatibleWithOneConeBeamSet)
{
	auto set = legacyScan(2);
	auto plain = TestSupport::makeSet(2, ImageDescriptor(PixelType::Float, 4, 4), 0.0);
	// Built by the cone-beam fixture but without frames, so it is refused for being empty and not
	// for its kind.
	auto empty = legacyScan(0);
	Algorithm* out = nullptr;
	EXPECT_TRUE(GeometryAlgorithm::createCompatible(DataList{set.get()}, nullptr));
	EXPECT_FALSE(GeometryAlgorithm::createCompatible(DataList{set.get(), set.get()}, nullptr));
	EXPECT_FALSE(GeometryAlgorithm::createCompatible(DataList{plain.get()}, nullptr));
	// A refusal must leave the output pointer as it was; it is still null on the next line.
	EXPECT_FALSE(GeometryAlgorithm::createCompatible(DataList{empty.get()}, &out));
	EXPECT_EQ(out, nullptr);
	ASSERT_TRUE(GeometryAlgorithm::createCompatible(DataList{set.get()}, &out));
	// With an output pointer, createCompatible hands over a new algorithm that the caller has to
	// delete; with nullptr it only answers the question.
	delete out;
}
