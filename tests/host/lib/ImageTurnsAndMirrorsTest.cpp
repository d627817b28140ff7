// Cropping, quarter turns and mirroring of memory images, checked pixel by pixel against the
// index maps they stand for.
#include "host/lib/ImageProcessing.h"

#include <gtest/gtest.h>

using namespace Kestrion;

namespace
{
	/// 5 x 3 x 2 image of 2-channel shorts whose element (x, y, z, c) holds its own coordinates.
	std::unique_ptr<MemImage> coordinates()
	{
		auto image = std::make_unique<TypedImage<std::int16_t>>(5, 3, 2, 2);
		for (int z = 0; z < 2; ++z)
			for (int y = 0; y < 3; ++y)
				for (int x = 0; x < 5; ++x)
					for (int c = 0; c < 2; ++c)
						image->at(x, y, z, c) = std::int16_t(1000 * c + 100 * z + 10 * y + x);
		return image;
	}

	int at(const MemImage& image, int x, int y, int z, int c = 0) { return int(image.valueAt(image.index(x, y, z, c))); }
}

TEST(ImageTransforms, CropTurnAndMirrorMoveWholeElements)
{
	auto image = coordinates();
	auto crop = ImageProcessing::createCropped(*image, Eigen::Vector3i(3, -1, 1), Eigen::Vector3i(1, 1, -1));
	ASSERT_NE(crop, nullptr);
	EXPECT_EQ(crop->descriptor().dimensions(), Eigen::Vector3i(3, 2, 1));
	EXPECT_EQ(at(*crop, 0, 0, 0, 1), 1011);
	EXPECT_EQ(at(*crop, 2, 1, 0), 23);
	EXPECT_EQ(ImageProcessing::createCropped(*image, Eigen::Vector3i(5, 3, 1), Eigen::Vector3i(1, 0, 0)), nullptr);
	EXPECT_EQ(ImageProcessing::createCropped(*image, Eigen::Vector3i(0, 3, 1), Eigen::Vector3i(0, 0, 0)), nullptr);

	const int w = 5, h = 3;
	for (const double angle : {90.0, 180.0, 270.0, -90.0, 360.0})
	{
		auto turned = ImageProcessing::createRotated(*image, 2, angle);
		ASSERT_NE(turned, nullptr) << angle;
		const int quarter = ((int(angle) / 90) % 4 + 4) % 4;
		EXPECT_EQ(turned->width(), quarter % 2 ? h : w);
		// Every input element lands where `quarter` turns of x -> y take it: (x, y) of a W x H
		// image goes to (H - 1 - y, x) of the H x W image.
		for (int z = 0; z < 2; ++z)
			for (int y0 = 0; y0 < h; ++y0)
				for (int x0 = 0; x0 < w; ++x0)
				{
					int x = x0, y = y0, height = h, width = w;
					for (int k = 0; k < quarter; ++k)
					{
						const int nx = height - 1 - y, ny = x;
						x = nx, y = ny;
						std::swap(width, height);
					}
					EXPECT_EQ(at(*turned, x, y, z, 1), 1000 + 100 * z + 10 * y0 + x0) << angle;
				}
	}
	EXPECT_EQ(ImageProcessing::createRotated(*image, 2, 45.0), nullptr);
	EXPECT_EQ(ImageProcessing::createRotated(*image, 0, 90.0), nullptr);

	for (int axis = 0; axis < 3; ++axis)
	{
		auto mirrored = coordinates();
		ASSERT_TRUE(ImageProcessing::computeFlipped(*mirrored, axis));
		const Eigen::Vector3i size(5, 3, 2);
		Eigen::Vector3i p(1, 2, 0);
		Eigen::Vector3i q = p;
		q[axis] = size[axis] - 1 - p[axis];
		EXPECT_EQ(at(*mirrored, p[0], p[1], p[2], 1), 1000 + 100 * q[2] + 10 * q[1] + q[0]) << axis;
	}
	EXPECT_FALSE(ImageProcessing::computeFlipped(*image, 3));
}
