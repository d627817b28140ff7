// Host services of bead detection: the min/max float copy, fast marching and the circle finder.
#include "host/lib/FiducialExtraction.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/LevelSet.h"
#include "host/lib/SharedImage.h"
#include "tests/calibration_tracking/BeadImages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace
{
	using namespace Kestrion;
	using Kestrion::CT::TrackingTest::Disc;
	using Kestrion::CT::TrackingTest::drawBeads;

	TEST(BeadDetectionServicesTest, FloatCopyNormalisedByMinimumAndMaximum)
	{
		auto image = std::make_unique<TypedImage<std::uint16_t>>(3, 2);
		const std::uint16_t values[6] = {100, 300, 200, 500, 100, 140};
		for (int i = 0; i < 6; ++i)
			(*image)[i] = values[i];
		auto copy = ImageProcessing::createFloat(*image, ImageProcessing::normalizeMinMax);
		ASSERT_TRUE(copy);
		ASSERT_EQ(copy->pixelType(), PixelType::Float);
		for (int i = 0; i < 6; ++i)
			EXPECT_FLOAT_EQ(float(copy->valueAt(i)), float((values[i] - 100) / 400.0)) << i;
		// A flat image becomes 0; other positive values still divide.
		auto flat = std::make_unique<TypedImage<std::uint16_t>>(4, 4);
		std::fill_n(flat->data(), 16, std::uint16_t(7));
		auto zero = ImageProcessing::createFloat(*flat, ImageProcessing::normalizeMinMax);
		for (int i = 0; i < 16; ++i)
			EXPECT_EQ(zero->valueAt(i), 0.0);
		EXPECT_FLOAT_EQ(float(ImageProcessing::createFloat(*flat, 4.0)->valueAt(3)), 1.75f);
	}

	TEST(BeadDetectionServicesTest, FastMarchingWritesEveryElementAndStopsAtTheStopValue)
	{
		const int w = 41, h = 33;
		std::vector<float> d(size_t(w * h), std::numeric_limits<float>::quiet_NaN());
		LevelSet::FastMarching2D<float>(d.data(), w, h, {Eigen::Vector2d(20.2, 15.8)}, nullptr, Eigen::Vector2i(-1, -1), 6.0);
		auto at = [&](int x, int y) { return d[size_t(y * w + x)]; };
		for (float v : d)
			EXPECT_FALSE(std::isnan(v));
		// The seed rounds to (20, 16); along the axes the distance is exact.
		EXPECT_EQ(at(20, 16), 0.0f);
		for (int k = 1; k <= 5; ++k)
		{
			EXPECT_EQ(at(20 + k, 16), float(k));
			EXPECT_EQ(at(20, 16 - k), float(k));
		}
		EXPECT_TRUE(std::isinf(at(26, 16)));
		// Off the axes the first-order scheme overestimates the Euclidean distance (by a fifth on the
		// first diagonal step, less further out); every element is either below 6 or infinite.
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const double e = std::hypot(x - 20, y - 16);
				const float v = at(x, y);
				EXPECT_TRUE(v < 6.0f || std::isinf(v));
				if (v < 6.0f)
				{
					EXPECT_GE(v, e - 1e-6);
					EXPECT_LE(v, e * 1.21 + 1e-6);
				}
				if (e < 5.0)
				{
					EXPECT_LT(v, 6.0f) << x << " " << y;
				}
			}
		// Without a seed nothing is reached; a target ends the marching once reached.
		std::vector<float> none(size_t(w * h), 0.0f);
		LevelSet::FastMarching2D<float>(none.data(), w, h, {}, nullptr, Eigen::Vector2i(-1, -1), 6.0);
		for (float v : none)
			EXPECT_TRUE(std::isinf(v));
		std::vector<float> targeted(size_t(w * h));
		LevelSet::FastMarching2D<float>(targeted.data(), w, h, {Eigen::Vector2d(20, 16)}, nullptr, Eigen::Vector2i(22, 16), 100.0);
		EXPECT_EQ(targeted[size_t(16 * w + 22)], 2.0f);
		EXPECT_TRUE(std::isinf(targeted[size_t(16 * w + 30)]));
	}

	TEST(BeadDetectionServicesTest, CircleFinderIsSubPixelAccurateOnDrawnDiscs)
	{
		std::mt19937 random(3);
		std::uniform_real_distribution<double> fraction(0, 1), radius(4, 15);
		for (int trial = 0; trial < 40; ++trial)
		{
			const Disc disc{Eigen::Vector2d(40 + fraction(random), 40 + fraction(random)), radius(random)};
			SharedImage image(drawBeads(81, 81, {disc}, 50000, [](int, int) { return 60000.0; }));
			FiducialExtraction finder(image);
			finder.m_contrastThreshold = 0.1f;
			Eigen::Vector2d centre(0, 0);
			double r = 1.0;
			const double half = disc.radius + 1;
			ASSERT_TRUE(finder.findCircle(Eigen::Vector2i(40, 40), Eigen::Vector2d(2 * half + 2, 2 * half + 2), centre, r)) << trial;
			EXPECT_LT((centre - disc.centre).norm(), 0.05) << "radius " << disc.radius;
			EXPECT_NEAR(r, disc.radius, 0.1);
		}
		// Too little contrast, and a window without any disc: nothing is written.
		SharedImage faint(drawBeads(41, 41, {{{20, 20}, 6}}, 3000, [](int, int) { return 60000.0; }));
		FiducialExtraction faintFinder(faint);
		faintFinder.m_contrastThreshold = 0.1f;
		Eigen::Vector2d centre(-1, -1);
		double r = -1;
		EXPECT_FALSE(faintFinder.findCircle(Eigen::Vector2i(20, 20), Eigen::Vector2d(16, 16), centre, r));
		faintFinder.m_contrastThreshold = 0.01f;
		EXPECT_TRUE(faintFinder.findCircle(Eigen::Vector2i(20, 20), Eigen::Vector2d(16, 16), centre, r));
		SharedImage flat(drawBeads(41, 41, {}, 0, [](int, int) { return 60000.0; }));
		FiducialExtraction flatFinder(flat);
		centre = Eigen::Vector2d(-1, -1);
		EXPECT_FALSE(flatFinder.findCircle(Eigen::Vector2i(20, 20), Eigen::Vector2d(16, 16), centre, r));
		EXPECT_EQ(centre, Eigen::Vector2d(-1, -1));
	}
}
