// Data files whose numbers lie: layouts that overflow, counts the file does not back, generator
// lists that would not load as saved, geometry that could not be computed. Each must fail through
// the loader's or saver's own failure path instead of allocating, wrapping or losing data; and
// what the legacy geometry holds per frame must survive the file exactly.
#include "data/ConeBeamDataLoader.h"
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/FullGeometryRepresentation.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "host/core/LogCapture.h"
#include "host/core/PropertiesIO.h"
#include "host/lib/KestrionFile.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/data/ConeBeamPartEditing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <regex>
#include <sstream>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	using namespace Kestrion::CT::TestParts;

	std::string fileOf(const SharedImageSet& set)
	{
		std::ostringstream out;
		std::string error;
		EXPECT_TRUE(KestrionFile::write(out, {&set}, nullptr, &error)) << error;
		return out.str();
	}

	std::unique_ptr<Data> readFile(const std::string& bytes, std::string& error)
	{
		std::istringstream in(bytes);
		auto data = KestrionFile::read(in, nullptr, &error);
		return data.size() == 1 ? std::move(data.front()) : nullptr;
	}

	int loadPart(const std::string& part, SharedImageSet& target)
	{
		std::istringstream in(part);
		return ConeBeamDataLoader().load(1, &target, in, nullptr);
	}

	/// A kind no factory knows: its block would be written but never re-created.
	class UnregisteredGenerator : public GeometryGenerator
	{
	public:
		std::unique_ptr<GeometryGenerator> clone() const override { return std::make_unique<UnregisteredGenerator>(*this); }
		std::string id() const override { return "UnregisteredGenerator"; }

	protected:
		GeometryUtils::FullGeometryRepresentation computeFullGeometryRepresentationImpl(const SharedImageSet&, int i) const override
		{
			return GeometryUtils::FullGeometryRepresentation(Eigen::Vector3d(0, 0, -100.0 - i), Eigen::Matrix4d::Identity(), Eigen::Vector2i(-1, -1));
		}
		bool isEqual(const GeometryGenerator&) const override { return true; }
	};

	/// A per-frame set of four frames following a selected parametric generator, after a snapshot.
	std::unique_ptr<SharedImageSet> generatorSet()
	{
		auto set = TestSets::perFrameSet(4);
		auto g = std::make_unique<ParametricGeometryGenerator>();
		g->p_sourceDetDistance.setValue(1000.0);
		g->p_sourcePatDistance.setValue(600.0);
		g->p_angleRange.setValue(200.0);
		ConeBeamMetadata::get(*set)->addGenerator(std::move(g), true, true);
		return set;
	}
}

TEST(DataFileHostileInput, FrameLayoutsWhoseSizeOverflowsAreRefused)
{
	TestSets::ensureRegistered();
	auto set = TestSupport::makeSet(1, ImageDescriptor(PixelType::UByte, 3, 5, 7, 2));
	const std::string file = fileOf(*set);
	const std::int32_t original[4] = {3, 5, 7, 2};
	const size_t at = file.find(std::string(reinterpret_cast<const char*>(original), sizeof(original)));
	ASSERT_NE(at, std::string::npos);
	// Pixel count, element count and byte size each overflow 64 bits first.
	const int big = 1 << 21;
	for (const auto& dims : {std::array<std::int32_t, 4>{big, big, big, 2}, std::array<std::int32_t, 4>{big, big, big / 2, 2},
			 std::array<std::int32_t, 4>{big, big, big / 4, 8}})
	{
		std::string damaged = file;
		std::memcpy(damaged.data() + at, dims.data(), sizeof(original));
		std::string error;
		EXPECT_EQ(readFile(damaged, error), nullptr);
		EXPECT_EQ(error, "invalid frame layout");
	}
}

TEST(DataFileHostileInput, ListCountsMustBeBackedByTheirBlocks)
{
	auto set = generatorSet();
	const std::string part = partOf(*set);
	for (const char* count : {"2000000000", "5", "-1", "many"})
	{
		auto target = TestSets::projectionSet(4);
		Log::Capture capture;
		EXPECT_NE(loadPart(withMetadata(part, [&](std::string t) { return withParam(t, "numStoredGeometries", count); }), *target), 0) << count;
		ASSERT_EQ(capture.entries("CT.ConeBeamDataLoader", Log::Error).size(), 1u) << count;
		EXPECT_NE(capture.entries("CT.ConeBeamDataLoader", Log::Error)[0].message.find("numStoredGeometries"), std::string::npos);
		EXPECT_EQ(ConeBeamMetadata::get(*target)->generatorCount(), 0u);
	}
	// The true count loads.
	auto target = TestSets::projectionSet(4);
	EXPECT_EQ(loadPart(withMetadata(part, [](std::string t) { return withParam(t, "numStoredGeometries", "4"); }), *target), 0);
	EXPECT_EQ(ConeBeamMetadata::get(*target)->generatorCount(), 2u);
}

TEST(DataFileHostileInput, GeneratorListsThatWouldNotLoadAsSavedAreRefused)
{
	auto set = generatorSet();
	const std::string file = fileOf(*set);
	const std::string part = partOf(*set);
	const std::string host = file.substr(0, file.size() - part.size());
	struct Case
	{
		const char* what;
		std::function<std::string(std::string)> edit;
		const char* because;
	};
	const Case cases[] = {
		{"count too large", [](std::string t) { return withParam(t, "numGenerators", "3"); }, "declares 3 geometry generators but holds 2"},
		{"count too small", [](std::string t) { return withParam(t, "numGenerators", "1"); }, "declares 1 geometry generators but holds 2"},
		{"unknown kind", [](std::string t) { return std::regex_replace(t, std::regex("value=\"ParametricGeometryGenerator\""), "value=\"UnheardOfGenerator\""); },
			"only 1 of its 2 geometry generators can be re-created"},
		{"dangling selection", [](std::string t) { return withParam(t, "selectedGenerator", "ParametricGeometryGenerator-7"); },
			"selected generator 'ParametricGeometryGenerator-7' is not among its generators"},
		// The snapshot would keep three of its four stored geometries and drop the last unseen.
		{"stored count too small", [](std::string t) { return withParam(t, "numStoredGeometries", "3"); },
			"its generator 'SnapshotGenerator-0' holds 4 stored geometries of which 3 can be re-created"},
		// The selected generator re-created as a snapshot without stored geometries gives the frames
		// stand-ins, which a save would keep as the geometry.
		{"selected generator of another kind", [](std::string t) { return std::regex_replace(t, std::regex("value=\"ParametricGeometryGenerator\""), "value=\"SnapshotGenerator\""); },
			"its geometry is not what was saved (Frame 0 has no stored geometry"},
		// Read, they would leave the generator's defaults in their place: another geometry.
		{"a stored distance that is no number", [](std::string t) { return withParam(t, "sourceDetDistance", "abc"); },
			"the stored value 'abc' of 'sourceDetDistance' does not convert to its type"},
		{"a stored angle beyond the largest double", [](std::string t) { return withParam(t, "angleRange", "1e999"); },
			"the stored value '1e999' of 'angleRange' does not convert to its type"},
	};
	for (const Case& c : cases)
	{
		const std::string damaged = withPart(host, withMetadata(part, c.edit));
		Log::Capture capture;
		std::string error;
		EXPECT_EQ(readFile(damaged, error), nullptr) << c.what;
		EXPECT_EQ(error, "the block of type 25 is damaged") << c.what;
		const auto errors = capture.entries("CT.ConeBeamDataLoader", Log::Error);
		ASSERT_EQ(errors.size(), 1u) << c.what;
		EXPECT_NE(errors[0].message.find(c.because), std::string::npos) << errors[0].message;
	}
	std::string error;
	EXPECT_NE(readFile(file, error), nullptr) << error;
}

TEST(DataFileHostileInput, GeometryThatCannotBeComputedIsNotSaved)
{
	for (double distance : {0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e308})
	{
		auto set = generatorSet();
		auto* generator = static_cast<ParametricGeometryGenerator*>(ConeBeamMetadata::get(*set)->selectedGenerator()->get());
		generator->p_sourceDetDistance.setValue(distance);
		const Eigen::Matrix4d computed = DetectorDataComponent::get(*set, 1)->p_matrixWorldToDetector.value();
		EXPECT_FALSE(computed.allFinite()) << distance;
		std::ostringstream out;
		std::string error;
		Log::Capture capture;
		EXPECT_FALSE(KestrionFile::write(out, {set.get()}, nullptr, &error)) << distance;
		EXPECT_EQ(out.str(), "");
		EXPECT_EQ(capture.count("Frame 0 of '" + set->name() + "' has no valid geometry (its camera could not be computed); the set is not saved."), 1u) << distance;
	}
}

TEST(DataFileHostileInput, PerFrameCorrectionsRoundTripExactly)
{
	const auto legacySet = [] {
		auto set = TestSets::projectionSet(3);
		ConeBeamMetadata::get(*set)->geometry() = TestSets::circularGeometry();
		return set;
	};
	auto set = legacySet();
	ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
	const std::string before = partOf(*set);

	ConeBeamFramePars& pars = g.framePars;
	pars.resize(3);
	pars.setAffineMode(true);
	const double pose[12] = {0.1, -0.2, 1.0 / 3.0, 4.5, -5.25, 6e-17, 1.0 / 7.0, 0, 0.5, 0, 0, -1e-300};
	pars.setDetPars(1, pose, 12);
	pars.setMotionTag(2, true);
	pars.setSplitAngle(1, 0.7);
	pars.setSplitCenter(Eigen::Vector3d(1, 2, 3.25));
	Eigen::Matrix4d iso = Eigen::Matrix4d::Identity();
	iso.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, 1.0 / 3.0, -7.0);
	const Eigen::Matrix4d step = iso * 2.0;
	pars.addIsoMatrix(0, Eigen::Matrix4d::Identity(), false);
	pars.addIsoMatrix(2, iso, false, &step);
	pars.setIsoReferenceZone(0, 2);
	pars.setTrackingTimestamps({0.5, 1.0 / 3.0, 2.0});
	ASSERT_FALSE(pars.isEmpty());

	// Through the whole file: every value bit for bit.
	std::string error;
	auto back = readFile(fileOf(*set), error);
	ASSERT_NE(back, nullptr) << error;
	const ConeBeamFramePars& read = ConeBeamMetadata::get(static_cast<SharedImageSet&>(*back))->geometry().framePars;
	EXPECT_EQ(read.toBytes(), pars.toBytes());
	double values[12] = {};
	ASSERT_TRUE(read.detPars(1, values, 12));
	for (int k = 0; k < 12; ++k)
		EXPECT_EQ(values[k], pose[k]) << k;
	EXPECT_EQ(read.isoMatrix(2), iso);
	EXPECT_TRUE(read.hasMotion(2));
	EXPECT_EQ(read.splitAngle(1), 0.7);

	// A geometry without corrections keeps the older layout; a cut corrections part is damage.
	EXPECT_EQ(partOf(*legacySet()), before);
	const std::string part = partOf(*set);
	EXPECT_GT(part.size(), before.size() + 4);
	for (size_t cut : {before.size() + 2, before.size() + 4, part.size() - 1})
	{
		auto target = TestSets::projectionSet(3);
		Log::Capture capture;
		EXPECT_NE(loadPart(part.substr(0, cut), *target), 0) << cut;
		EXPECT_EQ(capture.count("The cone-beam block is damaged: bad per-frame corrections."), 1u) << cut;
		EXPECT_TRUE(ConeBeamMetadata::get(*target)->geometry().framePars.isEmpty());
	}
}

// The metadata of a set reaches its generators by more roads than the cone-beam block (a plain
// image-set block carries it as a component, a parameter file as a block): the count is checked
// where the generators are re-created, so every road is bounded by what the text carries.
TEST(DataFileHostileInput, ListCountsAreBackedOnEveryRoadToTheGenerators)
{
	auto set = generatorSet();
	Properties saved("ConeBeamData");
	ConeBeamMetadata::get(*set)->configuration(&saved);
	const std::string text = PropertiesIO::saveToString(saved, 0, "");
	for (const char* count : {"2000000000", "5"})
	{
		auto claiming = PropertiesIO::loadFromString(withParam(text, "numStoredGeometries", count), 0);
		ASSERT_NE(claiming, nullptr);
		ConeBeamMetadata target;
		Log::Capture capture;
		target.configure(claiming.get());
		EXPECT_EQ(target.generatorCount(), 0u) << count;
		EXPECT_TRUE(capture.contains("The geometry generators are not re-created: ")) << count;
		EXPECT_TRUE(capture.contains(std::string(" claims numStoredGeometries = ") + count + " but holds 4 blocks.")) << count;
	}
	ConeBeamMetadata target;
	target.configure(PropertiesIO::loadFromString(text, 0).get());
	EXPECT_EQ(target.generatorCount(), 2u);
}

// A few kilobytes of compressed metadata may claim hundreds of megabytes of text, whose parsed tree
// costs several times more: past a stated limit the block is refused before anything is inflated.
TEST(DataFileHostileInput, MetadataTextBeyondTheLimitIsRefusedUninflated)
{
	auto set = generatorSet();
	const std::string part = partOf(*set);
	for (const size_t padding : {size_t(1) << 20, size_t(17) << 20})
	{
		auto target = TestSets::projectionSet(4);
		Log::Capture capture;
		const int status = loadPart(withMetadata(part, [&](std::string t) { return t + std::string(padding, ' '); }), *target);
		const bool refused = padding > (size_t(16) << 20);
		EXPECT_EQ(status != 0, refused) << padding;
		EXPECT_EQ(capture.contains("exceeds the 16 MiB a block may hold"), refused) << padding;
	}
}

// A save writes a file that reads back, or fails: a generator the reader could not re-create is no
// reason to write a file that the program's own reader then refuses.
TEST(DataFileHostileInput, GeneratorsThatWouldNotReadBackFailTheSave)
{
	auto set = generatorSet();
	ConeBeamMetadata::get(*set)->addGenerator(std::make_unique<UnregisteredGenerator>(), false);
	std::ostringstream part;
	Log::Capture capture;
	EXPECT_NE(ConeBeamDataLoader().save(set.get(), part, nullptr), 0);
	EXPECT_TRUE(capture.contains("only 2 of its 3 geometry generators can be re-created")) << part.str().size();
	std::ostringstream file;
	std::string error;
	EXPECT_FALSE(KestrionFile::write(file, {set.get()}, nullptr, &error));
}
