// The frames of the spectral simulation's projection sets, and photon noise on relative
// intensities: frame counts, spacing, numbering, geometry records, noise statistics and bounds.
#include "data/DetectorDataComponent.h"
#include "data/SourceDataComponent.h"
#include "host/lib/SharedImageSet.h"
#include "simulation/SpectralProjectionSet.h"
#include "tests/simulation/SimulationFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;
	using Spectral::addNoise;
	using Spectral::updateProjections;

	class SpectralProjectionSetTest : public SimulationTest::SimulationFixture
	{
	protected:
		static std::unique_ptr<SharedImageSet> setOf(int frames, float value = 0.0f)
		{
			return TestSupport::makeSet<float>(frames, 64, 64, 1, 1, [=](int, int, int, int, int) { return value; });
		}
	};

	TEST_F(SpectralProjectionSetTest, FrameCountsAreCutReplacedOrAppended)
	{
		struct Case
		{
			int before, frames;
		};
		for (const Case c : {Case{10, 4}, Case{2, 5}, Case{0, 3}})
		{
			auto set = c.before ? setOf(c.before) : std::make_unique<SharedImageSet>();
			std::vector<const SharedImage*> old;
			for (int i = 0; i < set->size(); ++i)
				old.push_back(set->get(i));
			updateProjections(*set, c.frames, 8, 6, 300.0f, 300.0f, nullptr);
			ASSERT_EQ(set->size(), c.frames) << c.before;
			for (int i = 0; i < c.frames; ++i)
			{
				const ImageDescriptor& d = set->get(i)->descriptor();
				EXPECT_EQ(d.pixelType, PixelType::Float);
				EXPECT_EQ(d.dimensions(), Eigen::Vector3i(8, 6, 1));
				EXPECT_EQ(d.channels, 1);
				if (i < int(old.size()))
				{
					EXPECT_NE(set->get(i), old[size_t(i)]) << "frame " << i << " must be a new image";
				}
				EXPECT_EQ(DetectorDataComponent::get(*set, i)->p_persistentIndexAndRange.value(), Eigen::Vector2i(i, c.frames));
			}
		}
	}

	TEST_F(SpectralProjectionSetTest, SpacingSpreadsTheDetectorOverThePixels)
	{
		auto set = std::make_unique<SharedImageSet>();
		updateProjections(*set, 1, 1, 1, 300.0f, 300.0f, nullptr);
		EXPECT_EQ(set->get(0)->descriptor().spacing, Eigen::Vector3d(300.0, 300.0, 1.0));
		updateProjections(*set, 1, 512, 512, 300.0f, 300.0f, nullptr);
		EXPECT_EQ(set->get(0)->descriptor().spacing, Eigen::Vector3d(0.5859375, 0.5859375, 1.0));
	}

	TEST_F(SpectralProjectionSetTest, SameFrameCountChangesNoDetector)
	{
		auto set = std::make_unique<SharedImageSet>();
		updateProjections(*set, 3, 2, 2, 100.0f, 100.0f, nullptr);
		int signals = 0;
		for (int i = 0; i < 3; ++i)
			DetectorDataComponent::get(*set, i)->p_persistentIndexAndRange.signalValueChanged.connect([&] { ++signals; });
		updateProjections(*set, 3, 4, 4, 100.0f, 100.0f, nullptr);
		EXPECT_EQ(signals, 0);
		updateProjections(*set, 2, 4, 4, 100.0f, 100.0f, nullptr);
		EXPECT_EQ(signals, 2);
	}

	TEST_F(SpectralProjectionSetTest, RecordsAreRebuiltWithTheSimulatedSource)
	{
		auto set = std::make_unique<SharedImageSet>();
		updateProjections(*set, 2, 1, 1, 100.0f, 100.0f, nullptr);
		SourceDataComponent::getOrCreate(*set, 0)->p_locationSourceInDetectorSpace.setValue(Eigen::Vector3d(1, 2, 3));
		std::vector<GeometryUtils::FullGeometryRepresentation> records(7);
		updateProjections(*set, 3, 1, 1, 100.0f, 100.0f, &records);
		ASSERT_EQ(records.size(), 3u);
		for (int i = 0; i < 3; ++i)
		{
			EXPECT_EQ(records[size_t(i)].persistentIndexAndRange, Eigen::Vector2i(i, 3));
			EXPECT_EQ(records[size_t(i)].locationSourceInDetectorSpace, Eigen::Vector3d(0, 0, 1200));
			ASSERT_TRUE(records[size_t(i)].imageDescriptorWorld);
			EXPECT_EQ(records[size_t(i)].imageDescriptorWorld->descriptor.spacing, Eigen::Vector3d(100, 100, 1));
		}
		// The set keeps the source it had; only the records describe the simulated one.
		EXPECT_EQ(SourceDataComponent::get(*set, 0)->p_locationSourceInDetectorSpace.value(), Eigen::Vector3d(1, 2, 3));
		EXPECT_EQ(SourceDataComponent::get(*set, 2)->p_locationSourceInDetectorSpace.value(), Eigen::Vector3d::Zero());
	}

	TEST_F(SpectralProjectionSetTest, NoiseHasPhotonVarianceAndRepeatsWithASeed)
	{
		auto first = setOf(2, 0.5f);
		auto second = setOf(2, 0.5f);
		ASSERT_TRUE(addNoise(*first, 10000, 42u));
		ASSERT_TRUE(addNoise(*second, 10000, 42u));
		double sum = 0.0, squares = 0.0;
		std::int64_t n = 0;
		for (int f = 0; f < 2; ++f)
		{
			const auto& a = TestSupport::typed<float>(*first, f);
			const auto& b = TestSupport::typed<float>(*second, f);
			for (std::int64_t i = 0; i < a.elementCount(); ++i, ++n)
			{
				ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(float)), 0) << i;
				sum += a[i];
				squares += double(a[i]) * a[i];
			}
		}
		const double mean = sum / double(n);
		const double variance = squares / double(n) - mean * mean;
		// v / N photons of 1 / N each: variance v / N = 0.5 * 1e-4.
		EXPECT_NEAR(mean, 0.5, 1e-3);
		EXPECT_NEAR(variance, 5e-5, 0.05 * 5e-5);
	}

	TEST_F(SpectralProjectionSetTest, ValuesAreBoundedToPositiveFiniteFloats)
	{
		const float top = std::numeric_limits<float>::max();
		const float values[] = {0.0f, -2.0f, 0.25f, top, std::numeric_limits<float>::infinity()};
		auto set = TestSupport::makeSet<float>(1, 5, 1, 1, 1, [&](int, int x, int, int, int) { return values[x]; });
		addNoise(*set, 1000000, 7u);
		const auto& v = TestSupport::typed<float>(*set, 0);
		EXPECT_EQ(v[0], 1e-12f);
		EXPECT_EQ(v[1], 1e-12f);
		EXPECT_NEAR(v[2], 0.25f, 0.01f);
		EXPECT_EQ(v[3], top) << "a draw above the largest float is bounded, not infinite";
		EXPECT_EQ(v[4], top) << "+inf is bounded to the largest float";

		// Too few photons count as one, with a warning: the strength stays finite.
		auto coarse = setOf(1, 3.0f);
		Log::Capture capture;
		addNoise(*coarse, 0, 1u);
		EXPECT_TRUE(capture.contains("counts as 1"));
		const auto& c = TestSupport::typed<float>(*coarse, 0);
		for (std::int64_t i = 0; i < c.elementCount(); ++i)
		{
			ASSERT_TRUE(std::isfinite(c[i]));
			ASSERT_EQ(c[i], std::round(c[i]) == 0.0f ? 1e-12f : std::round(c[i])) << "whole photons of weight 1";
		}
	}
}
