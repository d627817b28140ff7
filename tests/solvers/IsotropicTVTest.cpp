// The isotropic total variation: closed values on a short line, flat voxels without NaN, a
// central-difference check of the gradient on a random volume and the missing Hessian.
#include "solvers/IsotropicTV.h"
#include "tests/operators/OperatorFixtures.h"

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	// Builds a set with a single image of w x h x s voxels; f sees only the voxel position, as the
	// image index and the last index are dropped.
	std::unique_ptr<SharedImageSet> volume(int w, int h, int s, std::function<double(int, int, int)> f)
	{
		return TestSupport::makeSet<float>(1, w, h, s, 1, [&](int, int x, int y, int z, int) { return f(x, y, z); });
	}

	TEST(IsotropicTV, LineValueAndGradientAreClosedForms)
	{
		// D [1, 2, 4] = [1, 2, -4]: value 7, normalised [1, 1, -1], gradient D^T [1, 1, -1].
		const float line[] = {1, 2, 4};
		auto x = volume(3, 1, 1, [&](int i, int, int) { return line[i]; });
		IsotropicTV tv(*x);
		EXPECT_FLOAT_EQ(tv.eval(*x), 7.0f);
		// Starts at 9 so that a gradient which adds to its output, or skips a voxel, misses the
		// expected values.
		auto g = volume(3, 1, 1, [](int, int, int) { return 9.0; });
		ASSERT_EQ(tv.gradient(*x, *g), Status::Success);
		// With r = [1, 1, -1], entry i of D^T r is r[i-1] - r[i], taking 0 before the start: 0 - 1
		// = -1, 1 - 1 = 0, 1 - (-1) = 2.
		const std::vector<float> expected{-1, 0, 2};
		const std::vector<float> got = values(*g, 0);
		ASSERT_EQ(got.size(), expected.size());
		for (size_t i = 0; i < got.size(); ++i)
			EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
	}

	TEST(IsotropicTV, FlatVoxelsGiveZeroNotNaN)
	{
		// Differences read 0 beyond the image, so a constant c != 0 is flat only inside: on a line
		// r = [0, 0, -c], value |c| and gradient D^T [0, 0, -1] = [0, 0, 1].
		struct Case
		{
			const char* name;
			int w, h, s;
			double c, value;
			std::vector<float> gradient; // empty: all zero
		};
		// In the zero volume even the border differences vanish, so every voxel has gradient
		// length 0 and an unguarded normalisation would give 0 / 0.
		const Case cases[] = {
		    {"zero volume", 3, 2, 2, 0.0, 0.0, {}},
		    {"constant line", 3, 1, 1, 2.0, 2.0, {0, 0, 1}},
		};
		for (const Case& c : cases)
		{
			auto x = volume(c.w, c.h, c.s, [&](int, int, int) { return c.c; });
			IsotropicTV tv(*x);
			EXPECT_EQ(tv.eval(*x), static_cast<float>(c.value)) << c.name;
			auto g = volume(c.w, c.h, c.s, [](int, int, int) { return 9.0; });
			ASSERT_EQ(tv.gradient(*x, *g), Status::Success) << c.name;
			const std::vector<float> got = values(*g, 0);
			// NaN compares unequal to everything, itself included, so this exact comparison also
			// fails on a NaN voxel.
			for (size_t i = 0; i < got.size(); ++i)
				EXPECT_EQ(got[i], c.gradient.empty() ? 0.0f : c.gradient[i]) << c.name << " " << i;
		}
	}

	TEST(IsotropicTV, GradientAgreesWithCentralDifferences)
	{
		auto x = volume(3, 3, 2, [](int, int, int) { return 0.0; });
		auto d = volume(3, 3, 2, [](int, int, int) { return 0.0; });
		fillRandom(*x, 31);
		fillRandom(*d, 32);
		IsotropicTV tv(*x);
		auto g = volume(3, 3, 2, [](int, int, int) { return 0.0; });
		ASSERT_EQ(tv.gradient(*x, *g), Status::Success);

		const double e = 1e-2;
		// Evaluates the value at x + s d in a fresh volume, so x stays unchanged for the step to
		// the other side.
		auto shifted = [&](double s) {
			auto y = volume(3, 3, 2, [](int, int, int) { return 0.0; });
			ImageMath::SetLeaf target(*y);
			target = ImageMath::SetLeaf(*x) + s * ImageMath::SetLeaf(*d);
			return static_cast<double>(tv.eval(*y));
		};
		const double difference = (shifted(e) - shifted(-e)) / (2 * e);
		const double directional = dot(*g, *d);
		// The tolerance is relative to the directional derivative, multiplied out so that nothing
		// is divided by it.
		EXPECT_LT(std::abs(difference - directional), 1e-3 * std::abs(directional)) << difference << " " << directional;
	}

	TEST(IsotropicTV, HessianIsNotAvailable)
	{
		auto x = volume(3, 1, 1, [](int, int, int) { return 1.0; });
		IsotropicTV tv(*x);
		// Caught by hand because the message is checked as well as the type; a normal return
		// reaches FAIL.
		try
		{
			tv.hessian(*x);
			FAIL() << "no exception";
		}
		catch (const std::runtime_error& error)
		{
			EXPECT_STREQ(error.what(), "Not implemented");
		}
	}
}
