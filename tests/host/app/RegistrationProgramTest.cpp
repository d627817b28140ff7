// The host program registers simulated shots to the CT they were made from: `kestrion run
// XRay2D3DRegistration` writes the shots with the registered geometry and the volume with the
// poses the registration stashed.
#include "data/ConeBeamMetadata.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TransformationStashDataComponent.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/host/app/ProgramRun.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using namespace Kestrion;

namespace
{
	namespace fs = std::filesystem;

	TEST(KestrionRegistration, ShotsAreRegisteredAndTheVolumeKeepsItsPoses)
	{
		CT::TestSets::ensureRegistered();
		if (!DataComponentFactory::get().isRegistered("TransformationStashDataComponent"))
			DataComponentFactory::get().registerComponent<TransformationStashDataComponent>("TransformationStashDataComponent");
		const fs::path dir = fs::temp_directory_path() / ("kestrion-registration-" + std::to_string(::getpid()));
		fs::create_directories(dir);
		const auto file = [&](const std::string& name) { return (dir / name).string(); };
		ASSERT_EQ(Kestrion::Test::runKestrion(dir, "run SheppLogan --output " + file("ct.kdat")).status, 0);
		ASSERT_EQ(Kestrion::Test::runKestrion(dir, "run ConeBeamSimulation --input " + file("ct.kdat") +
		                                               " --set geometryPreset=4 --set projType=1 --set width=32 --set height=32 --set frames=2 --output " +
		                                               file("shots.kdat"))
		              .status,
			0);
		const auto run = Kestrion::Test::runKestrion(dir, "run XRay2D3DRegistration --input " + file("shots.kdat") + " --input " + file("ct.kdat") +
		                                                      " --set numResolutionLevels=2 --set anatomyName=head --output " + file("registered.kdat"));
		ASSERT_EQ(run.status, 0) << run.err;

		std::string error;
		const auto shots = KestrionFile::load(file("registered-1.kdat"), nullptr, &error);
		ASSERT_EQ(shots.size(), 1u) << error;
		const auto* set = dynamic_cast<const SharedImageSet*>(shots[0].get());
		ASSERT_TRUE(set && CT::ConeBeamMetadata::get(*set));
		const auto volume = KestrionFile::load(file("registered-2.kdat"), nullptr, &error);
		ASSERT_EQ(volume.size(), 1u) << error;
		const auto* stash = dynamic_cast<const SharedImageSet*>(volume[0].get())->components().get<TransformationStashDataComponent>();
		ASSERT_TRUE(stash);
		EXPECT_TRUE(stash->get("xray2d3d__orig"));
		EXPECT_TRUE(stash->get("xray2d3d_head_init"));
		EXPECT_TRUE(stash->get("xray2d3d_head_reg"));
		fs::remove_all(dir);
	}
}
