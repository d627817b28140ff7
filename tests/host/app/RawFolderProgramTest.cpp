// The host program with a raw CBCT acquisition folder as input: `kestrion info` describes the
// projection set the folder's parameter file makes, and `kestrion save` keeps its geometry.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/SharedImageSet.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/host/app/ProgramRun.h"
#include "tests/support/RawFolderWriter.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	namespace fs = std::filesystem;

	class KestrionRawFolderInput : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			TestSets::ensureRegistered();
			m_dir = fs::temp_directory_path() / ("kestrion-raw-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
			fs::create_directories(m_dir);
		}
		void TearDown() override { fs::remove_all(m_dir); }

		Kestrion::Test::ProgramResult run(const std::string& args) const { return Kestrion::Test::runKestrion(m_dir, args); }
		std::string path(const std::string& name) const { return "'" + (m_dir / name).string() + "'"; }

		fs::path m_dir;
	};
}

TEST_F(KestrionRawFolderInput, FolderWithParametersBecomesAProjectionSetWithItsCameras)
{
	TestSupport::BallAcquisition ball;
	const auto cameras = TestSupport::writeBallFolder(m_dir / "scan", ball, 6);

	auto info = run("info --input " + path("scan"));
	ASSERT_EQ(info.status, 0) << info.err;
	for (const std::string& text : {std::string("1 data object"), std::string("frames:      6"), std::to_string(ball.width) + "x" + std::to_string(ball.height) + "x1",
			 std::string("components:  ConeBeamMetadata")})
		EXPECT_NE(info.out.find(text), std::string::npos) << text << "\n" << info.out;

	auto saved = run("save --input " + path("scan") + " --output " + path("out.kdat"));
	ASSERT_EQ(saved.status, 0) << saved.err;
	auto back = KestrionFile::load((m_dir / "out.kdat").string());
	ASSERT_EQ(back.size(), 1u);
	auto* set = dynamic_cast<SharedImageSet*>(back[0].get());
	ASSERT_TRUE(set && Utils::isConeBeamData(*set));
	const ConeBeamGeometry& geometry = ConeBeamMetadata::get(*set)->geometry();
	for (int k = 0; k < 6; ++k)
	{
		const Eigen::Vector4d c = geometry.matrix(k, 6) * Eigen::Vector3d(10, -5, 8).homogeneous();
		const Eigen::Vector2d pixel((c.x() / c.w() + 1.0) * ball.width / 2.0 - 0.5, (1.0 - c.y() / c.w()) * ball.height / 2.0 - 0.5);
		EXPECT_LT((pixel - TestSupport::projectPoint(cameras[size_t(k)], Eigen::Vector3d(10, -5, 8))).norm(), 0.1) << k;
	}
}

TEST_F(KestrionRawFolderInput, FolderWithoutFramesFailsWithAClearError)
{
	TestSupport::writeParameters(m_dir / "empty", Properties("parameters"));
	auto info = run("info --input " + path("empty"));
	EXPECT_NE(info.status, 0);
	EXPECT_NE(info.err.find("cannot read"), std::string::npos) << info.err;
}
