// The forward-projection algorithm: which data it runs on, where it writes, the ball it projects
// (in a copy, never in the caller's volume) and its status.
#include "projectors/ConeBeamForwardAlgorithm.h"

#include "projectors/GlCBCTProjector.h"
#include "tests/projectors/ProjectorFixtures.h"
#include "tests/support/GlContext.h"

#include <gtest/gtest.h>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;
	using namespace Kestrion::CT::ProjectorTest;

	// Fixture around a small scan of four 24 x 24 frames. The tests check what the algorithm adds
	// around the projector: which inputs it accepts, where the result goes, the ball copy and the
	// status. The expected values come from running GlCBCTProjector directly on the same geometry,
	// so the projector's own accuracy is not judged here.
	class ConeBeamForwardAlgorithmTest : public Test::GlTest
	{
	protected:
		ConeBeamForwardAlgorithmTest()
		{
			m_orbit.frames = 4;
			m_orbit.width = m_orbit.height = 24;
			m_orbit.pixel = 2.0;
		}

		float value(SharedImageSet& set, int frame, int x, int y) { return TestSupport::typed<float>(set, frame).at(x, y); }

		/// The frames of `set` equal the projector's own projection of `volume` on that geometry.
		void expectProjectionOf(SharedImageSet& set, const SharedImageSet& volume)
		{
			// The reference goes into a container of its own, so the frames under test are still
			// intact when they are compared.
			auto expected = detail::cloneContainer(set);
			// A failed ASSERT leaves only this helper; the calling test carries on after it.
			ASSERT_EQ(GlCBCTProjector(volume, set).apply(volume, *expected), Status::Success);
			double peak = 0;
			for (int n = 0; n < set.size(); ++n)
				for (int y = 0; y < m_orbit.height; ++y)
					for (int x = 0; x < m_orbit.width; ++x)
					{
						peak = std::max(peak, double(value(*expected, n, x, y)));
						// Exact equality is meant: both sides come from the same projector on the
						// same input, so no tolerance is needed.
						ASSERT_EQ(value(set, n, x, y), value(*expected, n, x, y)) << n << " " << x << "," << y;
					}
			// Two all-zero sets would also compare equal; a peak above 1 rules out that empty
			// match.
			EXPECT_GT(peak, 1.0);
		}

		ShaderRepository m_shaders;
		Orbit m_orbit;
	};

	TEST_F(ConeBeamForwardAlgorithmTest, RunsOnOneVolumeAndOneProjectionSetInEitherOrder)
	{
		auto volume = volumeSet(8, 1.0, [](const Eigen::Vector3d&) { return 1.0; });
		auto projections = projectionSet(m_orbit);
		auto plain = std::make_unique<SharedImageSet>(TestSupport::makeImage<float>(4, 4));
		auto flatVolume = volumeSet(8, 1.0, [](const Eigen::Vector3d&) { return 1.0; });
		// The 3D image gives way to a single 8 x 8 one, so this set must be refused even beside
		// valid projections.
		flatVolume->clear();
		flatVolume->add(TestSupport::makeImage<float>(8, 8));
		struct Case
		{
			DataList data;
			bool compatible;
		};
		const Case cases[] = {
			{{volume.get(), projections.get()}, true},
			{{projections.get(), volume.get()}, true},
			{{volume.get()}, false},
			{{volume.get(), projections.get(), plain.get()}, false},
			{{volume.get(), plain.get()}, false},
			{{flatVolume.get(), projections.get()}, false},
		};
		for (size_t i = 0; i < std::size(cases); ++i)
			EXPECT_EQ(ConeBeamForwardAlgorithm::createCompatible(cases[i].data), cases[i].compatible) << i;
		// With a second argument the call also creates the algorithm, and the caller owns it. The
		// owner is declared after both sets, so it is destroyed before them.
		Algorithm* made = nullptr;
		ASSERT_TRUE(ConeBeamForwardAlgorithm::createCompatible({projections.get(), volume.get()}, &made));
		std::unique_ptr<Algorithm> owned(made);
	}

	TEST_F(ConeBeamForwardAlgorithmTest, NewSetByDefaultAndTheGivenSetOtherwise)
	{
		auto volume = volumeSet(16, 1.0, ball(Eigen::Vector3d(1, -2, 0), 5.0, 1.0, 1.0));
		auto projections = projectionSet(m_orbit);
		ConeBeamForwardAlgorithm algorithm(*projections, *volume);
		EXPECT_EQ(algorithm.status(), Algorithm::Unknown);
		algorithm.compute();
		algorithm.compute(); // replaces the first output
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		// By default the caller's frames stay untouched: this pixel beside the detector's middle
		// must still be 0 after two runs.
		for (int n = 0; n < projections->size(); ++n)
			EXPECT_EQ(value(*projections, n, 12, 12), 0.0f);
		OwningDataList out = algorithm.takeOutput();
		ASSERT_EQ(out.size(), 1);
		auto* made = dynamic_cast<SharedImageSet*>(out.get(0));
		ASSERT_TRUE(made);
		ASSERT_EQ(made->size(), projections->size());
		expectProjectionOf(*made, *volume);
		// Taking the output empties the algorithm's list, so a second call finds nothing.
		EXPECT_EQ(algorithm.takeOutput().size(), 0);

		// With this off the result is written into the projections passed to the constructor, and
		// the output list stays empty.
		algorithm.p_createNew.setValue(false);
		algorithm.compute();
		EXPECT_EQ(algorithm.takeOutput().size(), 0);
		expectProjectionOf(*projections, *volume);
	}

	TEST_F(ConeBeamForwardAlgorithmTest, BallIsProjectedFromACopyAndTheVolumeKeepsItsContents)
	{
		// The values run from about 0.09 to 0.41, so no voxel of the caller's volume could pass
		// for the ball's 0 or 1.
		auto volume = volumeSet(64, 0.5, [](const Eigen::Vector3d& p) { return 0.25 + 0.01 * p.x(); });
		auto before = volume->clone();
		auto projections = projectionSet(m_orbit);
		ConeBeamForwardAlgorithm algorithm(*projections, *volume);
		algorithm.p_createBall.setValue(true);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		const auto& v = TestSupport::typed<float>(*volume, 0);
		const auto& b = TestSupport::typed<float>(*before, 0);
		ASSERT_TRUE(std::equal(v.data(), v.data() + v.elementCount(), b.data()));

		// Voxels whose index lies closer than 4 to (32, 32, 32): 251 lattice points.
		auto ballVolume = ConeBeamForwardAlgorithm::ballVolume(*volume);
		const auto& ballImage = TestSupport::typed<float>(*ballVolume, 0);
		int ones = 0;
		for (std::int64_t i = 0; i < ballImage.elementCount(); ++i)
		{
			ASSERT_TRUE(ballImage.data()[i] == 0.0f || ballImage.data()[i] == 1.0f);
			ones += ballImage.data()[i] == 1.0f;
		}
		EXPECT_EQ(ones, 251);
		EXPECT_EQ(ballImage.at(32, 32, 32), 1.0f);
		// Index 36 lies exactly 4 from the centre and is outside, because the comparison is
		// strict; index 35, at distance 3, is inside.
		EXPECT_EQ(ballImage.at(36, 32, 32), 0.0f);
		EXPECT_EQ(ballImage.at(35, 32, 32), 1.0f);

		auto out = algorithm.takeOutput().extractFirst<SharedImageSet>();
		ASSERT_TRUE(out);
		expectProjectionOf(*out, *ballVolume);
	}

	TEST_F(ConeBeamForwardAlgorithmTest, WithoutAProjectorTheRunFails)
	{
		auto volume = volumeSet(8, 1.0, [](const Eigen::Vector3d&) { return 1.0; });
		auto projections = projectionSet(m_orbit);
		ConeBeamForwardAlgorithm algorithm(*projections, *volume);
		// The other tests compute without setting a projector, so one is there by default and has
		// to be removed explicitly.
		algorithm.p_projector.setValue(nullptr);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
	}
}
