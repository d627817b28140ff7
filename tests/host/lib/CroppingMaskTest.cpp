// The cropping mask: membership of the box (or, inverted, of the border around it) against a
// direct reading of the borders, clamping of borders that do not fit, and its explicit form.
#include "host/lib/CroppingMask.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImage.h"

#include <gtest/gtest.h>

using namespace Kestrion;

namespace
{
	TEST(CroppingMask, KeepsTheBoxOrInvertedTheBorder)
	{
		// The resulting boxes are written out by hand, so the check does not repeat the mask's own
		// arithmetic. For the overlapping borders, 4 + 4 exceeds the width 6: the lower border
		// stays 4, the upper is cut to 2, and the box runs from 4 to 4, which is empty.
		const struct
		{
			const char* what;
			Eigen::Vector3i lower, upper;
			// The box that results, as [first, end) per axis.
			Eigen::Vector3i first, end;
		} cases[] = {
		    {"no border", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {6, 5, 4}},
		    {"border on every side", {1, 2, 1}, {2, 1, 1}, {1, 2, 1}, {4, 4, 3}},
		    {"one-sided", {3, 0, 0}, {0, 0, 2}, {3, 0, 0}, {6, 5, 2}},
		    {"negative borders count as none", {-2, 0, 0}, {0, -1, 0}, {0, 0, 0}, {6, 5, 4}},
		    {"overlapping borders leave an empty box", {4, 0, 0}, {4, 0, 0}, {4, 0, 0}, {4, 5, 4}},
		    {"a lower border beyond the image", {9, 0, 0}, {0, 0, 0}, {6, 0, 0}, {6, 5, 4}},
		};
		const Eigen::Vector3i size(6, 5, 4);
		for (const auto& c : cases)
			for (bool inverted : {false, true})
			{
				CroppingMask mask(size);
				mask.setBorder(c.lower, c.upper);
				mask.setInverted(inverted);
				// After clamping no border is negative and the two borders of an axis never add up
				// to more than its size, so the end of the box cannot come before its start.
				EXPECT_TRUE((mask.borderLower().array() >= 0).all() && (mask.borderUpper().array() >= 0).all()) << c.what;
				EXPECT_TRUE(((mask.borderLower() + mask.borderUpper()).array() <= size.array()).all()) << c.what;
				// The loops run one pixel past the image on every side, where the mask must give 0
				// even when inverted.
				for (int z = -1; z <= size.z(); ++z)
					for (int y = -1; y <= size.y(); ++y)
						for (int x = -1; x <= size.x(); ++x)
						{
							const bool inImage = x >= 0 && y >= 0 && z >= 0 && x < size.x() && y < size.y() && z < size.z();
							const bool inBox = x >= c.first.x() && x < c.end.x() && y >= c.first.y() && y < c.end.y() && z >= c.first.z() && z < c.end.z();
							// The comparison binds tighter than &&, so this reads: inside the
							// image, and in the box exactly when not inverted. An empty box that
							// is inverted keeps the whole image.
							EXPECT_EQ(mask.maskValue({x, y, z}), inImage && inBox != inverted ? 1 : 0) << c.what << " inverted " << inverted << " at " << x << ", " << y << ", " << z;
						}
			}
	}

	TEST(CroppingMask, AppliesToFramesOfItsSizeAndHasAnExplicitForm)
	{
		CroppingMask mask({4, 3, 2});
		// In a 4 x 3 x 2 image this leaves the box x 1 to 2, y 0 to 1 on both slices, and the
		// inversion keeps everything around it.
		mask.setBorder({1, 0, 0}, {1, 1, 0});
		mask.setInverted(true);
		EXPECT_FALSE(mask.requiresPixelValue());
		EXPECT_EQ(mask.glMask(), nullptr);
		SharedImage frame(ImageDescriptor(PixelType::Float, 4, 3, 2));
		// It differs from the other frame in depth alone, so compatibility has to look at z as
		// well. For such a frame no explicit mask is made.
		SharedImage other(ImageDescriptor(PixelType::Float, 4, 3, 1));
		EXPECT_TRUE(mask.isCompatible(&frame));
		EXPECT_FALSE(mask.isCompatible(&other));
		EXPECT_FALSE(mask.isCompatible(nullptr));
		EXPECT_EQ(mask.createExplicitMask(other), nullptr);
		auto explicitMask = mask.createExplicitMask(frame);
		ASSERT_NE(explicitMask, nullptr);
		for (int z = 0; z < 2; ++z)
			for (int y = 0; y < 3; ++y)
				for (int x = 0; x < 4; ++x)
					EXPECT_EQ(explicitMask->maskValue({x, y, z}), mask.maskValue({x, y, z}));
		// The shell: every pixel but those of the box x 1..2, y 0..1.
		EXPECT_EQ(mask.maskValue({0, 0, 0}), 1);
		EXPECT_EQ(mask.maskValue({1, 1, 1}), 0);
		// Here x lies within the box but y = 2 falls in the upper border, so the inverted mask
		// keeps the pixel.
		EXPECT_EQ(mask.maskValue({2, 2, 0}), 1);
	}
}
