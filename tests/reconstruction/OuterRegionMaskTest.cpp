// The mask of the region-of-interest outer region: an inverted cropping mask whose box is the fine
// volume's footprint, checked voxel by voxel against where the outer voxels lie in the world.
#include "host/lib/CroppingMask.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "tests/reconstruction/ReconstructionFixture.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::CT::ReconstructionTest;

namespace
{
	class OuterRegionMaskTest : public GlReconstructionTest
	{
	};

	ImageDescriptorWorld maskTestCube(int n, double spacing, const Eigen::Vector3d& centre = Eigen::Vector3d::Zero())
	{
		ImageDescriptor d(PixelType::Float, n, n, n);
		d.spacing = Eigen::Vector3d::Constant(spacing);
		d.isMetric = true;
		Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
		toWorld.block<3, 1>(0, 3) = centre;
		return ImageDescriptorWorld(d, toWorld);
	}

	std::unique_ptr<SharedImageSet> maskTestProjections()
	{
		Orbit o;
		o.frames = 8;
		o.width = o.height = 16;
		return projections(o, {});
	}
}

TEST_F(OuterRegionMaskTest, MasksOutTheFineVolumesFootprint)
{
	auto b = maskTestProjections();
	const struct
	{
		const char* what;
		ImageDescriptorWorld volume, requested;
		Eigen::Vector3i lower, upper;
	} cases[] = {
	    {"default proportions", maskTestCube(32, 16.0), maskTestCube(64, 16.0), Eigen::Vector3i::Constant(16), Eigen::Vector3i::Constant(16)},
	    {"snapped spacing", maskTestCube(20, 5.0), maskTestCube(40, 8.0), Eigen::Vector3i::Constant(15), Eigen::Vector3i::Constant(15)},
	    {"not enclosing", maskTestCube(20, 5.0), maskTestCube(10, 10.0, Eigen::Vector3d(40, 0, 0)), Eigen::Vector3i::Zero(), Eigen::Vector3i(4, 0, 0)},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.what);
		ReconstructionAlgorithm algorithm(*b);
		algorithm.setVolumeDescriptor(c.volume);
		algorithm.setOuterRegionVolumeDescriptor(c.requested);
		algorithm.p_regionOfInterestEnabled.setValue(true);
		ASSERT_EQ(algorithm.reconstruction()->size(), 2);
		EXPECT_EQ(algorithm.reconstruction()->mask(0), nullptr);
		auto mask = std::dynamic_pointer_cast<const CroppingMask>(algorithm.reconstruction()->mask(1));
		ASSERT_NE(mask, nullptr);
		const SharedImage& outer = *algorithm.reconstruction()->get(1);
		const ImageDescriptor& d = outer.descriptor();
		EXPECT_TRUE(mask->isCompatible(&outer));
		EXPECT_TRUE(mask->inverted());
		EXPECT_EQ(mask->borderLower(), c.lower);
		EXPECT_EQ(mask->borderUpper(), c.upper);

		// A voxel is masked out exactly when its centre lies inside the fine volume.
		const Eigen::Vector3d halfExtent = 0.5 * c.volume.descriptor.extent();
		const Eigen::Vector3d volumeCentre = c.volume.matrixToWorld.block<3, 1>(0, 3);
		const Eigen::Vector3d outerCentre = outer.matrixToWorld().block<3, 1>(0, 3);
		int masked = 0;
		for (int z = 0; z < d.slices; ++z)
			for (int y = 0; y < d.height; ++y)
				for (int x = 0; x < d.width; ++x)
				{
					const Eigen::Vector3d p =
					    outerCentre + (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5) - 0.5 * d.dimensions().cast<double>()).cwiseProduct(d.spacing);
					const bool inside = ((p - volumeCentre).cwiseAbs().array() < halfExtent.array()).all();
					masked += inside ? 1 : 0;
					ASSERT_EQ(mask->maskValue({x, y, z}), inside ? 0 : 1) << x << ", " << y << ", " << z;
				}
		EXPECT_GT(masked, 0);
	}
}

TEST_F(OuterRegionMaskTest, FollowsTheOuterRegionThroughTheSwitchAndAnInitialPair)
{
	auto b = maskTestProjections();
	ReconstructionAlgorithm algorithm(*b);
	algorithm.setVolumeDescriptor(maskTestCube(20, 5.0));
	algorithm.setOuterRegionVolumeDescriptor(maskTestCube(40, 8.0));
	algorithm.p_regionOfInterestEnabled.setValue(true);
	ASSERT_NE(algorithm.reconstruction()->mask(1), nullptr);
	algorithm.p_regionOfInterestEnabled.setValue(false);
	ASSERT_EQ(algorithm.reconstruction()->size(), 1);
	algorithm.p_regionOfInterestEnabled.setValue(true);
	ASSERT_EQ(algorithm.reconstruction()->size(), 2);
	EXPECT_NE(std::dynamic_pointer_cast<const CroppingMask>(algorithm.reconstruction()->mask(1)), nullptr);
	// A rebuilt outer region gets a mask of its own size.
	algorithm.setOuterRegionVolumeDescriptor(maskTestCube(60, 8.0));
	auto mask = std::dynamic_pointer_cast<const CroppingMask>(algorithm.reconstruction()->mask(1));
	ASSERT_NE(mask, nullptr);
	EXPECT_TRUE(mask->isCompatible(algorithm.reconstruction()->get(1)));

	// An initial pair brings the mask it has.
	auto initial = volume(8, 2.0);
	ImageDescriptor coarse(PixelType::Float, 6, 6, 6);
	coarse.spacing = Eigen::Vector3d::Constant(5.0);
	initial->add(std::make_shared<SharedImage>(coarse));
	auto own = std::make_shared<CroppingMask>(Eigen::Vector3i::Constant(6));
	own->setBorder(Eigen::Vector3i::Constant(1), Eigen::Vector3i::Constant(1));
	initial->setMask(1, own);
	ReconstructionAlgorithm withPair(*b, initial.get());
	withPair.updateVolume();
	ASSERT_EQ(withPair.reconstruction()->size(), 2);
	EXPECT_EQ(withPair.reconstruction()->mask(1), own);
}
