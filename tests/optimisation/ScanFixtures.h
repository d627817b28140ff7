#pragma once
// A small legacy scan of an analytic phantom, projected with the GL projector, and the settings
// that keep the embedded reconstruction of the optimising algorithms small.
#include "host/core/Properties.h"
#include "projectors/GlCBCTProjector.h"
#include "tests/optimisation/OptimisationFixtures.h"
#include "tests/projectors/ProjectorFixtures.h"
#include "tests/reconstruction/ReconstructionFixture.h"

#include <gtest/gtest.h>

namespace Kestrion::CT::OptimisationTest
{
	constexpr int kVolume = 48;      // voxels per axis, 1 mm
	constexpr int kFrames = 36;      // over 360 degrees
	constexpr int kDetector = 64;    // pixels per side, 2 mm
	constexpr double kPixel = 2.0;

	/// A ball of 18 mm radius with three off-centre inserts, as a voxel volume of kVolume^3.
	inline std::unique_ptr<SharedImageSet> phantomVolume()
	{
		auto ball = ProjectorTest::ball(Eigen::Vector3d::Zero(), 18.0, 0.02, 1.0);
		auto a = ProjectorTest::ball(Eigen::Vector3d(8, 3, 2), 4.0, 0.03, 1.0);
		auto b = ProjectorTest::ball(Eigen::Vector3d(-6, -7, -4), 3.0, 0.04, 1.0);
		auto c = ProjectorTest::ball(Eigen::Vector3d(-2, 9, 6), 2.5, -0.015, 1.0);
		auto set = ProjectorTest::volumeSet(kVolume, 1.0, [&](const Eigen::Vector3d& p) { return ball(p) + a(p) + b(p) + c(p); });
		set->setModality(Data::Modality::CT);
		return set;
	}

	/// The legacy scan of the phantom (detector offset 0), projected on the GPU.
	inline std::unique_ptr<SharedImageSet> phantomScan(const SharedImageSet& volume)
	{
		auto set = legacyScan(kFrames, kDetector, kDetector, kPixel);
		GlCBCTProjector projector(volume, *set);
		EXPECT_EQ(projector.apply(volume, *set), Status::Success);
		return set;
	}

	/// The embedded reconstruction's volume: kVolume^3 voxels of 1 mm.
	inline Properties smallReconstruction()
	{
		Properties p;
		Properties* recon = p.addSubProperties("reconAlgorithm");
		Properties* volume = recon->addSubProperties("VolumeDescriptor");
		volume->setParam("width", kVolume);
		volume->setParam("height", kVolume);
		volume->setParam("slices", kVolume);
		volume->setParam("spacing", Eigen::Vector3d(1, 1, 1));
		return p;
	}
}
