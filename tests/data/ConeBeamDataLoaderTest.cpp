// Projection sets through the host data file: round trips of both representations, and damaged
// blocks that must fail cleanly.
#include "data/ConeBeamDataLoader.h"
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/PerFrameGeometry.h"
#include "geometry/SnapshotGenerator.h"
#include "host/core/LogCapture.h"
#include "host/lib/KestrionFile.h"
#include "tests/data/ConeBeamMetadataTestSets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	std::string saved(const SharedImageSet& set)
	{
		std::ostringstream out;
		std::string error;
		EXPECT_TRUE(KestrionFile::write(out, {&set}, nullptr, &error)) << error;
		return out.str();
	}

	std::unique_ptr<SharedImageSet> loaded(const std::string& bytes, std::string* error = nullptr)
	{
		std::istringstream in(bytes);
		auto data = KestrionFile::read(in, nullptr, error);
		if (data.size() != 1)
			return nullptr;
		return std::unique_ptr<SharedImageSet>(dynamic_cast<SharedImageSet*>(data.front().release()));
	}

	Eigen::Matrix4d randomMatrix(std::mt19937& rng)
	{
		std::normal_distribution<double> n(0.0, 100.0);
		Eigen::Matrix4d m;
		for (int k = 0; k < 16; ++k)
			m.data()[k] = n(rng);
		return m;
	}

	/// A legacy set of 360 frames with stored projection matrices and no model matrices.
	std::unique_ptr<SharedImageSet> legacySet()
	{
		auto set = TestSets::projectionSet(360);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
		g = TestSets::circularGeometry();
		g.useMatrices = true;
		std::mt19937 rng(11);
		for (int i = 0; i < 360; ++i)
			g.projectionMatrices.push_back(randomMatrix(rng));
		g.frameIsoMatrices.push_back(randomMatrix(rng));
		return set;
	}

	std::unique_ptr<SharedImageSet> perFrameSet()
	{
		auto set = TestSets::perFrameSet(12);
		ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
		auto g = std::make_unique<ParametricGeometryGenerator>();
		g->p_sourceDetDistance.setValue(1000.0);
		g->p_sourcePatDistance.setValue(1.0 / 3.0 * 1800.0);
		g->p_angleRange.setValue(200.0 / 3.0);
		g->p_detShear.setValue(Eigen::Vector2d(0.1, -0.7));
		m.addGenerator(std::move(g), true, true);
		set->setSelection(Selection(std::vector<int>{1, 5}));
		return set;
	}

	/// Offset of the cone-beam part inside a saved single-set file: after the host part.
	size_t coneBeamPartOffset(const std::string& bytes, const SharedImageSet& set)
	{
		// The host part of an identical set saved without plug-in part has the same length.
		ConeBeamMetadata& m = *ConeBeamMetadata::get(const_cast<SharedImageSet&>(set));
		(void)m;
		std::ostringstream part;
		ConeBeamDataLoader loader;
		loader.save(&set, part, nullptr);
		return bytes.size() - part.str().size();
	}
}

TEST(ConeBeamDataLoader, BlockTypes)
{
	TestSets::ensureRegistered();
	ConeBeamDataLoader loader;
	EXPECT_NE(loader.loadInstance(0x199, 1), nullptr);
	EXPECT_EQ(loader.loadInstance(26, 1), nullptr);
	EXPECT_EQ(loader.loadInstance(25, 0), nullptr);
	auto instance = loader.loadInstance(25, 1);
	auto* set = dynamic_cast<SharedImageSet*>(instance.get());
	ASSERT_NE(set, nullptr);
	EXPECT_FALSE(set->properties().hasParam("topDown"));
	EXPECT_TRUE(Utils::isConeBeamData(*set));

	auto projections = TestSets::projectionSet(2);
	EXPECT_EQ(loader.saveType(projections.get()), 25u);
	projections->setTimestamp(0, 1.0);
	projections->setTimestamp(1, 2.0);
	EXPECT_EQ(loader.saveType(projections.get()), 25u | 0x100u);
	SharedImageSet plain;
	EXPECT_EQ(loader.saveType(&plain), 0u);
	EXPECT_EQ(loader.saveType(nullptr), 0u);
}

TEST(ConeBeamDataLoader, LegacyBlockLayout)
{
	auto set = legacySet();
	std::ostringstream out;
	ConeBeamDataLoader loader;
	ASSERT_EQ(loader.save(set.get(), out, nullptr), 0);
	const std::string part = out.str();
	std::int32_t c = 0, n = 0, m = 0;
	std::memcpy(&c, part.data(), 4);
	std::memcpy(&n, part.data() + 8 + c, 4);
	std::memcpy(&m, part.data() + 12 + c + 128 * 360, 4);
	EXPECT_EQ(n, 360);
	EXPECT_EQ(m, 0);
}

TEST(ConeBeamDataLoader, LegacyRoundTripIsBitExact)
{
	auto set = legacySet();
	auto back = loaded(saved(*set));
	ASSERT_NE(back, nullptr);
	const ConeBeamMetadata& a = *ConeBeamMetadata::get(*set);
	const ConeBeamMetadata& b = *ConeBeamMetadata::get(*back);
	EXPECT_TRUE(b.usingLegacyGeometry());
	ASSERT_EQ(b.geometry().projectionMatrices.size(), 360u);
	EXPECT_EQ(std::memcmp(b.geometry().projectionMatrices.data(), a.geometry().projectionMatrices.data(), 360 * 128), 0);
	EXPECT_TRUE(b.geometry().modelMatrices.empty());
	ASSERT_EQ(b.geometry().frameIsoMatrices.size(), 1u);
	EXPECT_EQ(b.geometry().frameIsoMatrices[0], a.geometry().frameIsoMatrices[0]);
	EXPECT_TRUE(a == b);
	for (int i = 0; i < 360; i += 37)
		EXPECT_EQ(GeometryUtils::matrixGlToImage(*back, i), GeometryUtils::matrixGlToImage(*set, i));
}

TEST(ConeBeamDataLoader, PerFrameRoundTripIsBitExact)
{
	auto set = perFrameSet();
	auto back = loaded(saved(*set));
	ASSERT_NE(back, nullptr);
	const ConeBeamMetadata& b = *ConeBeamMetadata::get(*back);
	EXPECT_FALSE(b.usingLegacyGeometry());
	EXPECT_EQ(b.generatorKeys(), ConeBeamMetadata::get(*set)->generatorKeys());
	EXPECT_EQ(b.p_selectedGenerator.value(), "ParametricGeometryGenerator-0");
	EXPECT_EQ(back->selection(), set->selection());
	for (int i = 0; i < set->size(); ++i)
	{
		EXPECT_EQ(DetectorDataComponent::get(*back, i)->p_matrixWorldToDetector.value(), DetectorDataComponent::get(*set, i)->p_matrixWorldToDetector.value());
		EXPECT_EQ(DetectorDataComponent::get(*back, i)->p_persistentIndexAndRange.value(), DetectorDataComponent::get(*set, i)->p_persistentIndexAndRange.value());
		EXPECT_EQ(SourceDataComponent::get(*back, i)->p_locationSourceInDetectorSpace.value(), SourceDataComponent::get(*set, i)->p_locationSourceInDetectorSpace.value());
		EXPECT_EQ(back->get(i)->descriptor().spacing, set->get(i)->descriptor().spacing);
		EXPECT_EQ(GeometryUtils::matrixGlToImage(*back, i), GeometryUtils::matrixGlToImage(*set, i));
	}
	EXPECT_TRUE(*ConeBeamMetadata::get(*set) == b);
	// The loaded set keeps following its generator.
	static_cast<ParametricGeometryGenerator*>(ConeBeamMetadata::get(*back)->selectedGenerator()->get())->p_angleRange.setValue(10.0);
	EXPECT_NE(DetectorDataComponent::get(*back, 1)->p_matrixWorldToDetector.value(), DetectorDataComponent::get(*set, 1)->p_matrixWorldToDetector.value());
}

TEST(ConeBeamDataLoader, RemovedFramesKeepTheirStoredGeometryThroughTheFile)
{
	auto set = TestSets::perFrameSet(6);
	ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
	auto g = std::make_unique<ParametricGeometryGenerator>();
	g->p_sourceDetDistance.setValue(1000.0);
	g->p_sourcePatDistance.setValue(600.0);
	g->p_angleRange.setValue(100.0);
	m.addGenerator(std::move(g), true);
	m.addGenerator(std::make_unique<SnapshotGenerator>(*set), true);
	set->remove(0);
	const Eigen::Matrix4d before = DetectorDataComponent::get(*set, 0)->p_matrixWorldToDetector.value();
	auto back = loaded(saved(*set));
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(DetectorDataComponent::get(*back, 0)->p_persistentIndexAndRange.value(), Eigen::Vector2i(1, 6));
	EXPECT_EQ(DetectorDataComponent::get(*back, 0)->p_matrixWorldToDetector.value(), before);
}

TEST(ConeBeamDataLoader, DamagedBlocksFailWithoutASet)
{
	for (auto makeSet : {&legacySet, &perFrameSet})
	{
		auto set = makeSet();
		const std::string bytes = saved(*set);
		const size_t partStart = coneBeamPartOffset(bytes, *set);
		ASSERT_LT(partStart, bytes.size());

		// Cut anywhere inside the cone-beam part (the host part's own lengths then no longer fit either).
		for (size_t cut : {partStart + 2, partStart + 6, partStart + 40, bytes.size() - 3})
		{
			std::string error;
			EXPECT_EQ(loaded(bytes.substr(0, cut), &error), nullptr) << cut;
			EXPECT_FALSE(error.empty());
		}

		// Fuzzed counts and bytes inside the part, with the block length intact.
		std::mt19937 rng(5);
		std::uniform_int_distribution<size_t> position(partStart, bytes.size() - 1);
		const std::int32_t counts[] = {-1, -1000000, 0x7fffffff, 361, 1000};
		for (std::int32_t count : counts)
			for (size_t field : {partStart, partStart + 4})
			{
				std::string damaged = bytes;
				std::memcpy(damaged.data() + field, &count, 4);
				Log::Capture capture;
				EXPECT_EQ(loaded(damaged), nullptr) << "count " << count << " at " << field - partStart;
			}
		for (int k = 0; k < 200; ++k)
		{
			std::string damaged = bytes;
			damaged[position(rng)] ^= static_cast<char>(1 + rng() % 255);
			Log::Capture capture;
			auto back = loaded(damaged);
			// Flips in matrix payloads are data, not damage; anything else must fail, never crash.
			if (back)
				EXPECT_EQ(back->size(), set->size());
		}
	}
}

TEST(ConeBeamDataLoader, CutCompressedStreamFailsCleanly)
{
	auto set = perFrameSet();
	ConeBeamDataLoader loader;
	std::ostringstream out;
	ASSERT_EQ(loader.save(set.get(), out, nullptr), 0);
	std::string part = out.str();
	std::int32_t c = 0;
	std::memcpy(&c, part.data(), 4);
	// Claim a shorter stream and drop its tail: zlib reports the cut, the metadata stays untouched.
	const std::int32_t shorter = c / 2;
	std::memcpy(part.data(), &shorter, 4);
	part.erase(8 + shorter, c - shorter);
	auto target = TestSets::perFrameSet(12);
	const auto keys = ConeBeamMetadata::get(*target)->generatorKeys();
	std::istringstream in(part);
	Log::Capture capture;
	EXPECT_NE(loader.load(1, target.get(), in, nullptr), 0);
	EXPECT_EQ(capture.count("The cone-beam block is damaged: the metadata does not uncompress."), 1u);
	EXPECT_EQ(ConeBeamMetadata::get(*target)->generatorKeys(), keys);
}

TEST(KestrionFile, PlainSetRoundTripAndUnknownComponents)
{
	TestSets::ensureRegistered();
	ImageDescriptor d(PixelType::UShort, 5, 4, 3, 2);
	auto set = TestSupport::makeSet(2, d);
	set->setName("volume pair");
	set->setTimestamp(1, 3.5);
	auto back = loaded(saved(*set));
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->name(), "volume pair");
	ASSERT_EQ(back->size(), 2);
	EXPECT_EQ(back->get(1)->descriptor(), set->get(1)->descriptor());
	EXPECT_EQ(std::memcmp(back->mem(1)->rawData(), set->mem(1)->rawData(), size_t(set->mem(1)->byteSize())), 0);
	EXPECT_FALSE(back->timestamp(0).has_value());
	EXPECT_EQ(back->timestamp(1), 3.5);
	EXPECT_FALSE(ConeBeamMetadata::get(*back));

	std::string error;
	EXPECT_EQ(loaded("not a data file", &error), nullptr);
	EXPECT_EQ(error, "not a data file");
}
