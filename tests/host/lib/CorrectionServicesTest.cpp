// Host services of the projection corrections: the robust line fit, frame extremes in original
// units, float and integer conversions, and the explicit mask made from an 8-bit frame.
#include "host/lib/ExplicitMask.h"
#include "host/lib/Geometry.h"
#include "host/lib/HistogramDataComponent.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/SharedImageSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
	using namespace Kestrion;

	TEST(LineFit, OutliersDoNotMoveTheLineAndTheLineReadsAsAxPlusC)
	{
		// The points i = 0, 9, ..., 72 are lifted by 400. These are 9 of the 80, which is where
		// the inlier count of 80 - 9 comes from.
		std::vector<Eigen::Vector2d> points;
		for (int i = 0; i < 80; ++i)
			points.emplace_back(i, 3.0 - 0.5 * i + (i % 9 == 0 ? 400.0 : 0.0));
		Eigen::Vector3d line;
		std::vector<Eigen::Vector2d> inliers;
		ASSERT_TRUE(Geometry::fitLineRANSAC(points, line, inliers, 1.0, 7));
		// y = −(a x + c) / b
		for (double x : {0.0, 10.0, 79.0})
			EXPECT_NEAR(-(line[0] * x + line[2]) / line[1], 3.0 - 0.5 * x, 1e-9);
		EXPECT_EQ(inliers.size(), 80u - 9u);
		Eigen::Vector3d again;
		std::vector<Eigen::Vector2d> second;
		// RANSAC samples at random, yet the same arguments must give the same line to the last
		// bit.
		Geometry::fitLineRANSAC(points, again, second, 1.0, 7);
		EXPECT_EQ(again, line);
	}

	TEST(LineFit, OnePointGivesAHorizontalLineAndNoPointsFail)
	{
		Eigen::Vector3d line = Eigen::Vector3d::Constant(9.0);
		std::vector<Eigen::Vector2d> inliers;
		ASSERT_TRUE(Geometry::fitLineRANSAC({{0.0, 250.0}}, line, inliers, 1.0));
		// Reading the line at x = 5, away from the point's own x of 0, shows that it is
		// horizontal; at x = 0 a line of any slope through the point would pass.
		EXPECT_DOUBLE_EQ(-(line[0] * 5.0 + line[2]) / line[1], 250.0);
		Eigen::Vector3d untouched = Eigen::Vector3d::Constant(4.0);
		EXPECT_FALSE(Geometry::fitLineRANSAC({}, untouched, inliers, 1.0));
		EXPECT_EQ(untouched, Eigen::Vector3d::Constant(4.0));
	}

	TEST(FrameExtremes, AreInOriginalUnits)
	{
		auto image = std::make_unique<TypedImage<std::uint16_t>>(3, 1);
		(*image)[0] = 40, (*image)[1] = 10, (*image)[2] = 90;
		SharedImageSet set(std::move(image));
		// The descriptor is a copy, so the changed scale and shift take effect only once it is set
		// back on the image.
		ImageDescriptor d = set.get(0)->descriptor();
		d.scale = 2.0;
		d.shift = 5.0;
		set.get(0)->setDescriptor(d);
		HistogramDataComponent histogram(set);
		// The smallest stored value gives 10 / 2 - 5 = 0 and the largest 90 / 2 - 5 = 40.
		EXPECT_EQ(histogram.minmaxOriginal(0), std::make_pair(0.0, 40.0)); // stored / 2 − 5
		// The set has one frame, so index 1 does not exist. The minimum is then +infinity, the
		// start value of an empty search, and not an error.
		EXPECT_EQ(histogram.minmaxOriginal(1).first, std::numeric_limits<double>::infinity());
	}

	TEST(Conversions, FloatAndUnsignedShortKeepValues)
	{
		auto bytes = std::make_unique<TypedImage<std::uint8_t>>(2, 1);
		(*bytes)[0] = 7, (*bytes)[1] = 255;
		auto asFloat = ImageProcessing::createFloat(*bytes, 0.0);
		ASSERT_EQ(asFloat->pixelType(), PixelType::Float);
		// The value stays 255 and is not rescaled to a range such as 0 to 1.
		EXPECT_EQ(asFloat->valueAt(1), 255.0);
		auto words = ImageProcessing::createConverted<unsigned short>(*bytes);
		ASSERT_EQ(words->pixelType(), PixelType::UShort);
		EXPECT_EQ(words->valueAt(0), 7.0);
		EXPECT_EQ(words->valueAt(1), 255.0);
	}

	TEST(ExplicitMaskConversion, TakesTheBytesOfAnEightBitFrameOnly)
	{
		auto bytes = std::make_unique<TypedImage<std::uint8_t>>(2, 1);
		(*bytes)[1] = 3;
		// The conversion takes over the image. The byte 3 is kept as it is and not reduced to 1,
		// while the byte never written is expected to be 0. A float image below yields no mask.
		auto mask = ExplicitMask::convert(std::make_unique<SharedImage>(std::move(bytes)));
		ASSERT_TRUE(mask);
		EXPECT_EQ(mask->maskImageTyped()[0], 0);
		EXPECT_EQ(mask->maskImageTyped()[1], 3);
		EXPECT_FALSE(ExplicitMask::convert(std::make_unique<SharedImage>(std::make_unique<TypedImage<float>>(2, 1))));
	}
}
