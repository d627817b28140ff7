// Projection sets through the host data file: round trips of both representations, and damaged
// blocks that must fail cleanly.
#include "data/ConeBeamDataLoader.h"
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/PerFrameGeometry.h"
#include "data/SourceDataComponent.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/KestrionFile.h"
#include "tests/data/ConeBeamMetadataTestSets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <sstream>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	std::string savedBytes(const SharedImageSet& set)
	{
		std::ostringstream out;
		std::string error;
		EXPECT_TRUE(KestrionFile::write(out, {&set}, nullptr, &error)) << error;
		return out.str();
	}

	std::unique_ptr<SharedImageSet> loadedSet(const std::string& bytes, std::string* error = nullptr)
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

	/// A legacy set whose block holds every list: 5 projection, 2 model and 1 motion matrix.
	std::unique_ptr<SharedImageSet> smallLegacySet()
	{
		auto set = TestSets::projectionSet(3);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
		g = TestSets::circularGeometry();
		std::mt19937 rng(13);
		for (int k = 0; k < 5; ++k)
			g.projectionMatrices.push_back(randomMatrix(rng));
		for (int k = 0; k < 2; ++k)
			g.modelMatrices.push_back(randomMatrix(rng));
		g.frameIsoMatrices.push_back(randomMatrix(rng));
		return set;
	}

	std::string conebeamPart(const SharedImageSet& set)
	{
		std::ostringstream part;
		EXPECT_EQ(ConeBeamDataLoader().save(&set, part, nullptr), 0);
		return part.str();
	}

	/// Single-set data file: magic, version and count, then the block's type, version and length.
	constexpr size_t kBlockLengthOffset = 12 + 4 + 4 + 4 + 4;
	constexpr size_t kBlockPayloadOffset = kBlockLengthOffset + 8;

	/// Where the fields of a cone-beam part lie.
	struct PartLayout
	{
		PartLayout(const std::string& part, bool legacy)
			: size(part.size()), legacy(legacy)
		{
			std::int32_t c = 0;
			std::memcpy(&c, part.data(), 4);
			streamLength = size_t(c);
			if (!legacy)
				return;
			projectionCount = 8 + streamLength;
			modelCount = projectionCount + 4 + 128 * countAt(part, projectionCount);
			motionCount = modelCount + 4 + 128 * countAt(part, modelCount);
		}
		static size_t countAt(const std::string& part, size_t at)
		{
			std::int32_t n = 0;
			std::memcpy(&n, part.data() + at, 4);
			return size_t(n);
		}
		std::vector<size_t> countFields() const
		{
			std::vector<size_t> fields{0, 4};
			if (legacy)
				fields.insert(fields.end(), {projectionCount, modelCount, motionCount});
			return fields;
		}
		/// Each boundary, a cut inside each count, and a cut inside each stream or matrix list.
		std::vector<size_t> cutPoints() const
		{
			std::vector<size_t> cuts{0, 2, 4, 6, 8, 8 + streamLength / 2, 8 + streamLength - 1};
			if (legacy)
				for (size_t field : {projectionCount, modelCount, motionCount})
				{
					const size_t next = field == motionCount ? size : (field == projectionCount ? modelCount : motionCount);
					cuts.insert(cuts.end(), {field, field + 2, field + 4, field + 4 + (next - field - 4) / 2, next - 1});
				}
			return cuts;
		}
		bool inStream(size_t at) const { return at < 8 + streamLength || (legacy && (at - projectionCount < 4 || at - modelCount < 4 || at - motionCount < 4)); }

		size_t size;
		bool legacy;
		size_t streamLength = 0;
		size_t projectionCount = 0, modelCount = 0, motionCount = 0;
	};

	/// The part fails to load into a projection set, with an error, and leaves its metadata as it was.
	void expectRefused(const std::string& part, bool legacy, const std::string& what)
	{
		auto target = TestSets::projectionSet(3);
		ConeBeamMetadata& m = *ConeBeamMetadata::get(*target);
		m.geometry().projectionMatrices.assign(2, Eigen::Matrix4d::Identity());
		m.p_folder.setValue("kept");
		Properties before;
		m.configuration(&before);
		std::istringstream in(part);
		Log::Capture capture;
		EXPECT_NE(ConeBeamDataLoader().load(1, target.get(), in, nullptr), 0) << (legacy ? "legacy " : "per-frame ") << what;
		EXPECT_EQ(capture.entries("CT.ConeBeamDataLoader", Log::Error).size(), 1u) << what;
		Properties after;
		m.configuration(&after);
		EXPECT_EQ(PropertiesIO::saveToString(after), PropertiesIO::saveToString(before)) << what;
		EXPECT_EQ(m.geometry().projectionMatrices.size(), 2u) << what;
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
	auto back = loadedSet(savedBytes(*set));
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
	auto back = loadedSet(savedBytes(*set));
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
	auto back = loadedSet(savedBytes(*set));
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(DetectorDataComponent::get(*back, 0)->p_persistentIndexAndRange.value(), Eigen::Vector2i(1, 6));
	EXPECT_EQ(DetectorDataComponent::get(*back, 0)->p_matrixWorldToDetector.value(), before);
}

TEST(ConeBeamDataLoader, DamagedBlocksFailWithoutASet)
{
	for (bool legacy : {true, false})
	{
		auto set = legacy ? smallLegacySet() : perFrameSet();
		const std::string part = conebeamPart(*set);
		const PartLayout layout(part, legacy);
		const std::string file = savedBytes(*set);
		const size_t partStart = file.size() - part.size();

		// Cut at every field boundary and inside every field. A legacy part that ends where the
		// motion list would begin is a complete block of the older layout and loads.
		for (size_t cut : layout.cutPoints())
		{
			const std::string shortened = part.substr(0, cut);
			if (cut == part.size() || (legacy && cut == layout.motionCount))
				continue;
			expectRefused(shortened, legacy, "cut at " + std::to_string(cut));
		}
		if (legacy)
		{
			auto old = TestSets::projectionSet(3);
			std::istringstream oldLayout(part.substr(0, layout.motionCount));
			EXPECT_EQ(ConeBeamDataLoader().load(1, old.get(), oldLayout, nullptr), 0);
			EXPECT_EQ(ConeBeamMetadata::get(*old)->geometry().modelMatrices.size(), 2u);
			EXPECT_TRUE(ConeBeamMetadata::get(*old)->geometry().frameIsoMatrices.empty());
		}

		// Fuzzed counts: negative, huge, one too many or too few for what follows.
		for (size_t field : layout.countFields())
		{
			std::int32_t value = 0;
			std::memcpy(&value, part.data() + field, 4);
			for (std::int32_t count : {-1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), value + 1, value - 1, 1000000})
			{
				if (count == value)
					continue;
				std::string damaged = part;
				std::memcpy(damaged.data() + field, &count, 4);
				expectRefused(damaged, legacy, "count " + std::to_string(count) + " at " + std::to_string(field));
			}
		}

		// Flipped bytes: in the compressed stream and the counts they are damage; in matrix payloads
		// they are data and load as such. Either way nothing crashes.
		std::mt19937 rng(5);
		std::uniform_int_distribution<size_t> position(0, part.size() - 1);
		for (int k = 0; k < 40; ++k)
		{
			std::string damaged = part;
			const size_t at = k < 3 ? std::vector<size_t>{8, 8 + layout.streamLength / 2, 8 + layout.streamLength - 1}[size_t(k)] : position(rng);
			damaged[at] ^= static_cast<char>(1 + rng() % 255);
			if (layout.inStream(at))
				expectRefused(damaged, legacy, "flip at " + std::to_string(at));
			else
			{
				auto target = TestSets::projectionSet(3);
				std::istringstream in(damaged);
				EXPECT_EQ(ConeBeamDataLoader().load(1, target.get(), in, nullptr), 0) << "flip at " << at;
			}
		}

		// Through the host file: the damaged block takes the whole file down, and no set is made.
		for (size_t cut : {layout.streamLength / 2 + 8, part.size() - 1})
		{
			std::string damaged = file.substr(0, partStart + cut);
			const std::uint64_t blockLength = damaged.size() - kBlockPayloadOffset;
			std::memcpy(damaged.data() + kBlockLengthOffset, &blockLength, sizeof(blockLength));
			std::string error;
			Log::Capture capture;
			EXPECT_EQ(loadedSet(damaged, &error), nullptr) << cut;
			EXPECT_EQ(error, "the block of type 25 is damaged");
		}
		std::string error;
		EXPECT_EQ(loadedSet(file.substr(0, file.size() - 3), &error), nullptr);
		EXPECT_FALSE(error.empty());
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
	auto back = loadedSet(savedBytes(*set));
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->name(), "volume pair");
	ASSERT_EQ(back->size(), 2);
	EXPECT_EQ(back->get(1)->descriptor(), set->get(1)->descriptor());
	EXPECT_EQ(std::memcmp(back->mem(1)->rawData(), set->mem(1)->rawData(), size_t(set->mem(1)->byteSize())), 0);
	EXPECT_FALSE(back->timestamp(0).has_value());
	EXPECT_EQ(back->timestamp(1), 3.5);
	EXPECT_FALSE(ConeBeamMetadata::get(*back));

	std::string error;
	EXPECT_EQ(loadedSet("not a data file", &error), nullptr);
	EXPECT_EQ(error, "not a data file");
}
