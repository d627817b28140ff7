// The data model's registrations with the host: components by id, the data-file plug-in and the
// pose-link handler.
#include "data/ConeBeamMetadata.h"
#include "host/core/LogCapture.h"
#include "host/lib/DataComponentFactory.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/LinkPose.h"
#include "tests/data/ConeBeamMetadataTestSets.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;

TEST(ConeBeamRegistrations, HostRecreatesComponentsAndFindsTheHandlers)
{
	TestSets::ensureRegistered();
	for (const char* id : {"ConeBeamMetadata", "CT.Detector", "CT.Source", "DetectorPropertiesDataComponent"})
	{
		auto component = DataComponentFactory::get().create(id);
		ASSERT_NE(component, nullptr) << id;
		EXPECT_EQ(component->id(), id);
	}
	EXPECT_GE(KestrionFile::pluginCount(), 1u);

	auto legacy = TestSets::projectionSet(2);
	auto perFrame = TestSets::perFrameSet(2);
	Log::Capture capture;
	EXPECT_EQ(LinkPose::handlerFor(legacy.get()), nullptr);
	EXPECT_NE(LinkPose::handlerFor(perFrame.get()), nullptr);
}
