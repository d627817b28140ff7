// Joining, outlier rejection, signed angle difference and pixel-to-image mapping.
#include "frame/sdk/MathUtils.h"
#include "host/core/StringUtils.h"
#include "host/lib/ImageDescriptor.h"

#include <gtest/gtest.h>

#include <numbers>

namespace
{
	using namespace Kestrion;

	TEST(Utilities, Examples)
	{
		struct JoinCase
		{
			std::vector<std::string> parts;
			std::string separator, joined;
		};
		for (const auto& c : std::vector<JoinCase>{{{"a", "b", "c"}, ",", "a,b,c"}, {{}, ",", ""}, {{""}, ",", ""}, {{"x", "y"}, ", ", "x, y"}})
			EXPECT_EQ(String::join(c.parts, c.separator), c.joined);

		struct RejectCase
		{
			std::vector<float> values, kept;
		};
		auto identity = [](const float& v) { return double(v); };
		for (const auto& c : std::vector<RejectCase>{{{1, 2, 3, 4, 100}, {1, 2, 3, 4}}, {{1, 2, 3}, {2}}, {{-5, 1e6}, {-5, 1e6}}, {{0.1f, 0.1f, 0.1f}, {0.1f, 0.1f, 0.1f}}})
			EXPECT_EQ(Math::chauvenetOutlierRejection<float>(c.values, identity), c.kept);

		struct AngleCase
		{
			double a, b, difference;
		};
		for (const auto& c : std::vector<AngleCase>{{0.1, 6.2, 0.1 + 2 * std::numbers::pi - 6.2}, {6.2, 0.1, 6.2 - 2 * std::numbers::pi - 0.1}, {std::numbers::pi, 0.0, std::numbers::pi}, {0.0, std::numbers::pi, -std::numbers::pi}, {-0.5, 0.25, -0.75}})
			EXPECT_NEAR(Math::signedAngleDifference(c.a, c.b, true), c.difference, 1e-12) << c.a << " " << c.b;
		EXPECT_EQ(Math::signedAngleDifference(std::numbers::pi, 0.0, true), std::numbers::pi);
		EXPECT_NEAR(Math::signedAngleDifference(0.1, 6.2, false), 0.1 - 6.2, 1e-12);

		ImageDescriptor image;
		image.width = 3;
		image.height = 3;
		image.slices = 1;
		image.spacing = Eigen::Vector3d(1, 1, 1);
		EXPECT_TRUE(image.pixelToImage({0, 0, 0}).isApprox(Eigen::Vector3d(-1, -1, 0)));
		EXPECT_TRUE(image.pixelToImage({1, 1, 0}).isZero());
	}
}

#include "frame/sdk/ScopeGuard.h"

namespace
{
	TEST(Utilities, ScopeGuardRunsOnlyWhileArmed)
	{
		int calls = 0;
		{
			Kestrion::Utils::ScopeGuard<std::function<void()>> guard([&] { ++calls; });
		}
		EXPECT_EQ(calls, 1);
		{
			Kestrion::Utils::ScopeGuard<std::function<void()>> guard([&] { ++calls; });
			guard.disarm();
		}
		EXPECT_EQ(calls, 1);
	}
}
