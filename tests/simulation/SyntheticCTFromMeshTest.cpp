// The synthetic CT of a mesh: its grid, its values against the closed-form fall-off of the exact
// distance to a ball's surface, the hand-over of the volume and the refusals.
#include "host/core/LogCapture.h"
#include "host/lib/Mesh.h"
#include "tests/support/Meshes.h"
#include "host/lib/SharedImageSet.h"
#include "simulation/SyntheticCTFromMeshAlgorithm.h"
#include "tests/simulation/SimulationFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
	using namespace Kestrion;
	using TestSupport::box;
	using namespace Kestrion::CT;

	// Runs the synthetic CT algorithm on small meshes and checks the volume it makes. Tests set
	// the algorithm's parameters first, then go through make(), which computes, expects success
	// and takes the volume out as an owning pointer; two of them change the spacing afterwards and
	// compute again on the same algorithm, which then writes into the volume already handed over.
	// The icosphere tests walk the voxels and compare them with values derived from each voxel's
	// world distance to the centre.
	class SyntheticCTFromMeshTest : public SimulationTest::SimulationFixture
	{
	protected:
		static std::unique_ptr<SharedImageSet> make(SyntheticCTFromMeshAlgorithm& algorithm)
		{
			// The output exists only after compute(). The status check does not stop the test, so
			// callers assert on the returned pointer before they use it.
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Success);
			return algorithm.takeOutput().extractFirst<SharedImageSet>();
		}
	};

	TEST_F(SyntheticCTFromMeshTest, GridCoversTheBoundsWithAMargin)
	{
		Mesh m = box(Eigen::Vector3d(-40, 5, 0), Eigen::Vector3d(60, 55, 20));
		ASSERT_TRUE(m.isManifold());
		SyntheticCTFromMeshAlgorithm algorithm(&m, nullptr);
		auto volume = make(algorithm);
		ASSERT_TRUE(volume && volume->size() == 1);
		const SharedImage& image = *volume->get(0);
		// The box measures 100 x 50 x 20 and each axis gains 10 voxels at spacing 1, a margin of 5
		// on either side: 110 x 60 x 30.
		EXPECT_EQ(image.descriptor().dimensions(), Eigen::Vector3i(110, 60, 30));
		EXPECT_EQ(image.descriptor().pixelType, PixelType::Float);
		EXPECT_EQ(image.descriptor().spacing, Eigen::Vector3d::Ones());
		// The translation column of the matrix is the volume's centre, here the middle of the box:
		// (-40 + 60) / 2 = 10, (5 + 55) / 2 = 30, (0 + 20) / 2 = 10.
		const Eigen::Vector3d centre = image.matrixToWorld().block<3, 1>(0, 3);
		EXPECT_TRUE(centre.isApprox(Eigen::Vector3d(10, 30, 10)));

		algorithm.p_spacing.setValue(3.0);
		algorithm.compute();
		// The extent of 110 no longer divides evenly: 110 / 3 = 36.7 gives 37 voxels, so the
		// margin is not cut short. The result is read through the set taken out earlier, because
		// the second run refills it.
		EXPECT_EQ(volume->get(0)->descriptor().dimensions().x(), 37);
	}

	TEST_F(SyntheticCTFromMeshTest, ValuesFallOffFromTheSurface)
	{
		Mesh m = Mesh::icosphere(Eigen::Vector3d::Zero(), 20.0, 3);
		SyntheticCTFromMeshAlgorithm algorithm(&m, nullptr);
		auto volume = make(algorithm);
		ASSERT_TRUE(volume);
		const SharedImage& image = *volume->get(0);
		const auto& v = TestSupport::typed<float>(const_cast<SharedImage&>(image));
		const ImageDescriptorWorld grid = image.descriptorWorld();
		// The icosphere's faces lie up to 0.4 % inside the sphere: voxels are compared with the
		// formula at their exact distance to the mesh, which stays within 0.1 mm of |r - 20|.
		auto expected = [](double signedDistance) {
			// Negative distances are inside. The value jumps at the surface, from 1 just inside to
			// 1 + 0.2 = 1.2 just outside, and falls with distance on both sides.
			const double d = std::abs(signedDistance);
			return signedDistance < 0.0 ? std::exp(-0.5 * d) : std::exp(-10.0 * d) + 0.2 * std::exp(-0.2 * d);
		};
		int checked = 0;
		for (int z = 0; z < grid.descriptor.slices; ++z)
			for (int y = 0; y < grid.descriptor.height; ++y)
				for (int x = 0; x < grid.descriptor.width; ++x)
				{
					const double r = grid.pixelToWorld(Eigen::Vector3d(x, y, z)).norm();
					// Away from the faceted surface, where inside and outside are certain.
					if (std::abs(r - 20.0) < 0.15)
						continue;
					const double value = v[v.index(x, y, z)];
					// d within 0.1 mm of |r - 20|: the value within the formula's change over that.
					const double lo = std::min(expected(r - 20.0 - 0.1), expected(r - 20.0 + 0.1));
					// Taking the two ends as bounds works because the formula is monotonic on each
					// side of the surface. The skipped band of 0.15 is wider than the shift of
					// 0.1, so both ends stay on the voxel's own side and the jump never falls
					// between them.
					const double hi = std::max(expected(r - 20.0 - 0.1), expected(r - 20.0 + 0.1));
					ASSERT_GE(value, lo - 0.01) << x << " " << y << " " << z << " r " << r;
					ASSERT_LE(value, hi + 0.01) << x << " " << y << " " << z << " r " << r;
					++checked;
				}
		// Keeps the test from passing on a tiny grid, or on one where nearly every voxel was
		// skipped.
		EXPECT_GT(checked, 50000);
		EXPECT_NEAR(expected(-1e-9), 1.0, 1e-6);
		EXPECT_NEAR(expected(1e-9), 1.2, 1e-6);
		// These pin the formula itself to worked numbers: exp(-0.5 * 2) = 0.368 inside, and at 0.5
		// outside exp(-5) + 0.2 * exp(-0.1) = 0.007 + 0.181 = 0.188.
		EXPECT_NEAR(expected(-2.0), 0.368, 0.001);
		EXPECT_NEAR(expected(0.5), 0.188, 0.001);
		EXPECT_NEAR(expected(5.0), 0.0736, 0.001);
	}

	TEST_F(SyntheticCTFromMeshTest, ZeroAmplitudesLeaveTheOutsideDark)
	{
		Mesh m = Mesh::icosphere(Eigen::Vector3d::Zero(), 10.0, 2);
		SyntheticCTFromMeshAlgorithm algorithm(&m, nullptr);
		algorithm.p_firstOutsideAmplitude.setValue(0.0);
		algorithm.p_secondOutsideAmplitude.setValue(0.0);
		auto volume = make(algorithm);
		ASSERT_TRUE(volume);
		const auto& v = TestSupport::typed<float>(*volume->get(0));
		const ImageDescriptorWorld grid = volume->get(0)->descriptorWorld();
		for (int z = 0; z < grid.descriptor.slices; ++z)
			for (int y = 0; y < grid.descriptor.height; ++y)
				for (int x = 0; x < grid.descriptor.width; ++x)
				{
					// The mesh lies within radius 10, so voxels beyond 10.2 are outside with room
					// to spare; those closer to the surface are left out.
					if (grid.pixelToWorld(Eigen::Vector3d(x, y, z)).norm() > 10.2)
					{
						ASSERT_EQ(v[v.index(x, y, z)], 0.0f);
					}
				}
		EXPECT_NEAR(v[v.index(grid.descriptor.width / 2, grid.descriptor.height / 2, grid.descriptor.slices / 2)], std::exp(-0.5 * 9.5), 0.02);
	}

	TEST_F(SyntheticCTFromMeshTest, HandedOverVolumeIsRewrittenInPlace)
	{
		Mesh m = Mesh::icosphere(Eigen::Vector3d::Zero(), 8.0, 2);
		SyntheticCTFromMeshAlgorithm algorithm(&m, nullptr);
		auto volume = make(algorithm);
		ASSERT_TRUE(volume);
		// The algorithm still refers to the set after giving up ownership, which is why it must
		// not outlive the deletion of that set.
		EXPECT_EQ(algorithm.targetVolume(), volume.get());
		EXPECT_FALSE(algorithm.survivesDataDeletion(volume.get()));
		// The qualified call bypasses the override, so for the mesh the answer must equal that of
		// the base class.
		EXPECT_EQ(algorithm.survivesDataDeletion(&m), static_cast<const Algorithm&>(algorithm).Algorithm::survivesDataDeletion(&m));

		// Kept only as an address to compare with; it must not be dereferenced after the next
		// compute(), which replaces the image.
		const SharedImage* before = volume->get(0);
		algorithm.p_spacing.setValue(2.0);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		// The caller already owns the set, so a second run offers nothing new to take.
		EXPECT_TRUE(algorithm.takeOutput().empty());
		ASSERT_EQ(volume->size(), 1);
		EXPECT_NE(volume->get(0), before);
		EXPECT_EQ(volume->get(0)->descriptor().spacing, Eigen::Vector3d::Constant(2.0));
	}

	TEST_F(SyntheticCTFromMeshTest, RefusesWhatItCannotBuild)
	{
		Mesh a = Mesh::icosphere(Eigen::Vector3d::Zero(), 5.0, 1), b = a;
		auto image = SimulationTest::volume(4, [](const Eigen::Vector3d&) { return 0.0; });
		EXPECT_TRUE(SyntheticCTFromMeshAlgorithm::createCompatible(DataList{&a}, nullptr));
		EXPECT_FALSE(SyntheticCTFromMeshAlgorithm::createCompatible(DataList{&a, &b}, nullptr));
		EXPECT_FALSE(SyntheticCTFromMeshAlgorithm::createCompatible(DataList{&a, image.get()}, nullptr));
		EXPECT_FALSE(SyntheticCTFromMeshAlgorithm::createCompatible(DataList{image.get()}, nullptr));

		// The last spacing is positive and finite but far too fine: a ball 10 wide plus the
		// margins spans 20, or 200000 voxels per axis and 8e15 in total.
		for (double spacing : {0.0, -1.0, std::nan(""), 1e-4})
		{
			SyntheticCTFromMeshAlgorithm algorithm(&a, nullptr);
			algorithm.p_spacing.setValue(spacing);
			Log::Capture capture;
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::Unusable) << spacing;
			EXPECT_TRUE(algorithm.takeOutput().empty()) << spacing;
		}

		// A mesh without vertices has no bounds to build a grid from. Any status but success is
		// accepted here.
		Mesh empty;
		SyntheticCTFromMeshAlgorithm none(&empty, nullptr);
		Log::Capture capture;
		none.compute();
		EXPECT_NE(none.status(), Algorithm::Success);
	}
}
