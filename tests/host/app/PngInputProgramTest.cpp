// The host program with PNG images as inputs: two plain shots become cone-beam data of two frames
// through `kestrion run ConvertToConeBeamData`, and the image's file name reaches the conversion,
// which looks for the tracker file named after it.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/imageio/PngFile.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/host/app/ProgramRun.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	namespace fs = std::filesystem;

	class KestrionPngInput : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			TestSets::ensureRegistered();
			m_dir = fs::temp_directory_path() / ("kestrion-png-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(m_dir);
		}
		void TearDown() override { fs::remove_all(m_dir); }

		Kestrion::Test::ProgramResult run(const std::string& args) const { return Kestrion::Test::runKestrion(m_dir, args); }
		std::string path(const std::string& name) const { return "'" + (m_dir / name).string() + "'"; }

		/// A 16-bit grey PNG of w x h pixels.
		void writeShot(const std::string& name, int w, int h) const
		{
			auto image = std::make_unique<TypedImage<std::uint16_t>>(w, h);
			for (std::int64_t k = 0; k < image->elementCount(); ++k)
				(*image)[k] = static_cast<std::uint16_t>(500 + (k * 37) % 3000);
			SharedImageSet set;
			set.add(std::move(image));
			std::string error;
			ASSERT_EQ(PngFile::save((m_dir / name).string(), set, &error).size(), 1u) << error;
		}

		fs::path m_dir;
	};
}

TEST_F(KestrionPngInput, TwoShotsBecomeConeBeamDataAndTheTrackerFileIsLookedUp)
{
	writeShot("narrow.png", 30, 40);
	writeShot("wide.png", 50, 40);
	auto eos = run("run ConvertToConeBeamData --input " + path("narrow.png") + " --input " + path("wide.png") + " --set loadAsEOS=1 --output " + path("eos.kdat"));
	ASSERT_EQ(eos.status, 0) << eos.err;
	auto back = KestrionFile::load((m_dir / "eos.kdat").string());
	ASSERT_EQ(back.size(), 1u);
	auto* set = dynamic_cast<SharedImageSet*>(back[0].get());
	ASSERT_TRUE(set && Utils::isConeBeamData(*set));
	ASSERT_EQ(set->size(), 2);
	EXPECT_EQ(set->get(0)->descriptor().width, 50);
	EXPECT_EQ(set->get(1)->descriptor().width, 30);
	EXPECT_EQ(ConeBeamMetadata::get(*set)->geometry().sourceDetDistance, 1300.0);

	// shot_12.png has its tracker file shot_data_12.dat beside it; one that does not load fails the
	// conversion rather than leaving a default geometry.
	writeShot("shot_12.png", 16, 16);
	std::ofstream((m_dir / "shot_data_12.dat").string()) << "not a tracker file\n";
	auto tracked = run("run ConvertToConeBeamData --input " + path("shot_12.png") + " --output " + path("shot.kdat"));
	EXPECT_EQ(tracked.status, 1) << tracked.err;
	auto untracked = run("run ConvertToConeBeamData --input " + path("shot_12.png") + " --set loadDatFiles=0 --output " + path("shot.kdat"));
	EXPECT_EQ(untracked.status, 0) << untracked.err;
	EXPECT_TRUE(fs::exists(m_dir / "shot.kdat"));
}
