// Clipping of homogeneous 2D lines to the image, for epipolar lines.
#include "registration/IntersectLine.h"

#include <gtest/gtest.h>

namespace Kestrion::CT
{
	TEST(IntersectLine, CrossingsInBorderOrder)
	{
		using P = std::optional<Eigen::Vector3d>;
		const struct
		{
			Eigen::Vector3d line;
			bool unit; // the unit-square form
			P first, second;
		} cases[] = {
			{{0, 1, 0}, false, Eigen::Vector3d(0.5, 0, 1), Eigen::Vector3d(-0.5, 0, 1)}, // y = 0
			{{1, 0, -2}, false, std::nullopt, std::nullopt},                             // x = 2
			{{1, 0, -0.5}, true, Eigen::Vector3d(0.5, 0, 1), Eigen::Vector3d(0.5, 1, 1)}, // x = 0.5
			// y = x through two opposite corners: each corner once, the two slots distinct.
			{{1, -1, 0}, true, Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 1, 1)},
			{{1, -1, 0}, false, Eigen::Vector3d(0.5, 0.5, 1), Eigen::Vector3d(-0.5, -0.5, 1)},
			// Through one corner only: the line touches the square there and nowhere else.
			{{1, 1, -2}, true, Eigen::Vector3d(1, 1, 1), std::nullopt},
		};
		for (const auto& c : cases)
		{
			const LineIntersections got = c.unit ? intersectLine(c.line) : intersectLine(c.line, 1.0, 1.0);
			const P* want[2] = {&c.first, &c.second};
			for (int k = 0; k < 2; ++k)
			{
				ASSERT_EQ(got[size_t(k)].has_value(), want[k]->has_value()) << c.line.transpose() << " slot " << k;
				if (want[k]->has_value())
				{
					EXPECT_TRUE(got[size_t(k)]->isApprox(**want[k], 1e-12)) << got[size_t(k)]->transpose();
				}
			}
		}
	}
}
