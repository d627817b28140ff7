// The host program with data files: projection sets go through `kestrion save` and come back with
// their geometry bit for bit; `kestrion info` describes them; bad input fails with a clear error.
#include "data/ConeBeamMetadata.h"
#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "geometry/SnapshotGenerator.h"
#include "host/lib/KestrionFile.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/host/app/ProgramRun.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	namespace fs = std::filesystem;

	/// A per-frame set following a parametric generator, with a snapshot of its first geometry.
	std::unique_ptr<SharedImageSet> perFrameSet()
	{
		auto set = TestSets::perFrameSet(12);
		set->setName("per-frame scan");
		auto g = std::make_unique<ParametricGeometryGenerator>();
		g->p_sourceDetDistance.setValue(1000.0);
		g->p_sourcePatDistance.setValue(1800.0 / 3.0);
		g->p_angleRange.setValue(200.0 / 3.0);
		g->p_detShear.setValue(Eigen::Vector2d(0.1, -0.7));
		ConeBeamMetadata::get(*set)->addGenerator(std::move(g), true, true);
		return set;
	}

	/// A legacy set of 360 frames with one stored projection matrix each.
	std::unique_ptr<SharedImageSet> legacySet()
	{
		ImageDescriptor d(PixelType::Float, 4, 3);
		auto set = TestSupport::makeSet(360, d);
		Utils::makeConeBeamData(*set);
		set->setName("legacy scan");
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
		g = TestSets::circularGeometry();
		g.useMatrices = true;
		std::mt19937 rng(17);
		std::normal_distribution<double> n(0.0, 100.0);
		for (int i = 0; i < 360; ++i)
		{
			Eigen::Matrix4d m;
			for (int k = 0; k < 16; ++k)
				m.data()[k] = n(rng);
			g.projectionMatrices.push_back(m);
		}
		return set;
	}

	void expectSameGeometry(const SharedImageSet& a, const SharedImageSet& b)
	{
		ASSERT_EQ(a.size(), b.size());
		const ConeBeamMetadata& ma = *ConeBeamMetadata::get(a);
		const ConeBeamMetadata& mb = *ConeBeamMetadata::get(b);
		EXPECT_TRUE(ma == mb);
		EXPECT_EQ(ma.usingLegacyGeometry(), mb.usingLegacyGeometry());
		EXPECT_EQ(ma.generatorKeys(), mb.generatorKeys());
		EXPECT_EQ(ma.p_selectedGenerator.value(), mb.p_selectedGenerator.value());
		const auto& pa = ma.geometry().projectionMatrices;
		const auto& pb = mb.geometry().projectionMatrices;
		ASSERT_EQ(pa.size(), pb.size());
		if (!pa.empty())
		{
			EXPECT_EQ(std::memcmp(pa.data(), pb.data(), pa.size() * sizeof(Eigen::Matrix4d)), 0);
		}
		for (int i = 0; i < a.size(); ++i)
		{
			const auto* da = DetectorDataComponent::get(a, i);
			const auto* db = DetectorDataComponent::get(b, i);
			ASSERT_EQ(da == nullptr, db == nullptr) << i;
			if (!da)
				continue;
			EXPECT_EQ(std::memcmp(da->p_matrixWorldToDetector.value().data(), db->p_matrixWorldToDetector.value().data(), sizeof(Eigen::Matrix4d)), 0) << i;
			EXPECT_EQ(da->p_persistentIndexAndRange.value(), db->p_persistentIndexAndRange.value()) << i;
			EXPECT_EQ(SourceDataComponent::get(a, i)->p_locationSourceInDetectorSpace.value(), SourceDataComponent::get(b, i)->p_locationSourceInDetectorSpace.value()) << i;
		}
	}

	class KestrionDataFiles : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			TestSets::ensureRegistered();
			m_dir = fs::temp_directory_path() / ("kestrion-data-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(m_dir);
		}
		void TearDown() override { fs::remove_all(m_dir); }

		/// Runs `kestrion ARGS` with the plug-ins built beside it (the CT plug-in among them).
		Kestrion::Test::ProgramResult run(const std::string& args) const { return Kestrion::Test::runKestrion(m_dir, args); }

		std::string path(const std::string& name) const { return "'" + (m_dir / name).string() + "'"; }

		fs::path m_dir;
	};
}

TEST_F(KestrionDataFiles, SaveAndLoadKeepProjectionGeometryBitForBit)
{
	auto perFrame = perFrameSet();
	auto legacy = legacySet();
	std::string error;
	ASSERT_TRUE(KestrionFile::save((m_dir / "in.kdat").string(), {perFrame.get(), legacy.get()}, nullptr, &error)) << error;

	auto saved = run("save --input " + path("in.kdat") + " --output " + path("out.kdat"));
	ASSERT_EQ(saved.status, 0) << saved.err;
	EXPECT_NE(saved.out.find("saved 2 data objects"), std::string::npos) << saved.out;

	auto back = KestrionFile::load((m_dir / "out.kdat").string(), nullptr, &error);
	ASSERT_EQ(back.size(), 2u) << error;
	auto* perFrameBack = dynamic_cast<SharedImageSet*>(back[0].get());
	auto* legacyBack = dynamic_cast<SharedImageSet*>(back[1].get());
	ASSERT_TRUE(perFrameBack && legacyBack);
	EXPECT_EQ(perFrameBack->name(), "per-frame scan");
	EXPECT_TRUE(Utils::isConeBeamData(*perFrameBack));
	expectSameGeometry(*perFrame, *perFrameBack);
	expectSameGeometry(*legacy, *legacyBack);

	auto info = run("info --input " + path("out.kdat"));
	ASSERT_EQ(info.status, 0) << info.err;
	for (const char* text : {"2 data objects", "1: per-frame scan", "frames:      12", "components:  ConeBeamMetadata", "per frame:   CT.Detector on 12 of 12 frames",
			 "per frame:   CT.Source on 12 of 12 frames", "2: legacy scan", "frames:      360", "4x3x1, 1 channel(s)"})
		EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;
}

TEST_F(KestrionDataFiles, BadInputFailsWithAClearErrorAndWritesNothing)
{
	auto set = perFrameSet();
	ASSERT_TRUE(KestrionFile::save((m_dir / "in.kdat").string(), {set.get()}));
	const std::string bytes = Kestrion::Test::readFile(m_dir / "in.kdat");
	std::ofstream((m_dir / "cut.kdat"), std::ios::binary) << bytes.substr(0, bytes.size() - 5);

	struct Case
	{
		const char* what;
		std::string args;
		int status;
		const char* message;
	};
	const Case cases[] = {
		{"missing input", "save --input " + path("none.kdat") + " --output " + path("out.kdat"), 2, "does not exist"},
		{"truncated file", "save --input " + path("cut.kdat") + " --output " + path("out.kdat"), 2, "cannot read"},
		{"no output", "save --input " + path("in.kdat"), 2, "save needs --output FILE"},
		{"info without input", "info", 2, "info needs --input FILE..."},
		{"output of info", "info --input " + path("in.kdat") + " --output " + path("out.kdat"), 2, "--output belongs to run and save"},
		// Without the CT plug-in nobody reads projection sets.
		{"no CT plug-in", "--plugins " + path("") + " info --input " + path("in.kdat"), 2, "no reader for block type 25"},
	};
	for (const auto& c : cases)
	{
		auto r = run(c.args);
		EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
		EXPECT_FALSE(fs::exists(m_dir / "out.kdat")) << c.what;
	}

	auto help = run("--help");
	for (const char* word : {"save --input FILE... --output FILE", "info --input FILE..."})
		EXPECT_NE(help.out.find(word), std::string::npos) << word;
}
