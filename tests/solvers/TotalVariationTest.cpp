// Total variation: closed values on a short line and a 2-D image, flat voxels without NaN, a
// central-difference check of the gradients on a random volume and the missing Hessians.
#include "solvers/AnisotropicTV.h"
#include "solvers/FiniteDifferences.h"
#include "solvers/IsotropicTV.h"
#include "tests/operators/OperatorFixtures.h"

#include <omp.h>

#include <cmath>
#include <random>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	std::unique_ptr<SharedImageSet> tvVolume(int w, int h, int s, std::function<double(int, int, int)> f)
	{
		return TestSupport::makeSet<float>(1, w, h, s, 1, [&](int, int x, int y, int z, int) { return f(x, y, z); });
	}

	/// The value at x and the gradient there, from a term built on x.
	template <class TV>
	std::pair<float, std::vector<float>> valueAndGradient(SharedImageSet& x)
	{
		TV tv(x);
		const float value = tv.eval(x);
		auto g = x.clone();
		EXPECT_EQ(tv.gradient(x, *g), Status::Success);
		return {value, values(*g, 0)};
	}

	void expectNear(const std::vector<float>& got, const std::vector<float>& expected, const char* name)
	{
		ASSERT_EQ(got.size(), expected.size()) << name;
		for (size_t i = 0; i < got.size(); ++i)
			EXPECT_NEAR(got[i], expected[i], 1e-6) << name << " " << i;
	}

	TEST(TotalVariation, LineValueAndGradientAreClosedForms)
	{
		// D [1, 2, 4] = [1, 2, -4]: value 7 for both; normalised and sign are [1, 1, -1], so both
		// gradients are D^T [1, 1, -1].
		const float line[] = {1, 2, 4};
		auto x = tvVolume(3, 1, 1, [&](int i, int, int) { return line[i]; });
		const std::vector<float> expected{-1, 0, 2};
		const auto [iso, isoGradient] = valueAndGradient<IsotropicTV>(*x);
		EXPECT_FLOAT_EQ(iso, 7.0f);
		expectNear(isoGradient, expected, "isotropic");
		const auto [aniso, anisoGradient] = valueAndGradient<AnisotropicTV>(*x);
		EXPECT_FLOAT_EQ(aniso, 7.0f);
		expectNear(anisoGradient, expected, "anisotropic");
	}

	TEST(TotalVariation, ImageValuesSumLengthsOrAbsoluteDifferences)
	{
		// [[0, 3], [4, 0]]: D at (0,0) is (3, 4), at (1,0) (-3, -3), at (0,1) (-4, -4), at (1,1) 0.
		auto x = tvVolume(2, 2, 1, [](int px, int py, int) { return px == 1 && py == 0 ? 3.0 : (px == 0 && py == 1 ? 4.0 : 0.0); });
		IsotropicTV iso(*x);
		AnisotropicTV aniso(*x);
		EXPECT_NEAR(iso.eval(*x), 5 + 7 * std::sqrt(2.0), 1e-5);
		EXPECT_FLOAT_EQ(aniso.eval(*x), 21.0f);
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
		const Case cases[] = {
		    {"zero volume", 3, 2, 2, 0.0, 0.0, {}},
		    {"constant line", 3, 1, 1, 2.0, 2.0, {0, 0, 1}},
		};
		for (const Case& c : cases)
		{
			auto x = tvVolume(c.w, c.h, c.s, [&](int, int, int) { return c.c; });
			IsotropicTV tv(*x);
			EXPECT_EQ(tv.eval(*x), static_cast<float>(c.value)) << c.name;
			auto g = tvVolume(c.w, c.h, c.s, [](int, int, int) { return 9.0; });
			ASSERT_EQ(tv.gradient(*x, *g), Status::Success) << c.name;
			const std::vector<float> got = values(*g, 0);
			for (size_t i = 0; i < got.size(); ++i)
				EXPECT_EQ(got[i], c.gradient.empty() ? 0.0f : c.gradient[i]) << c.name << " " << i;
		}
	}

	/// TV through the difference operator's own output: the lengths of its per-voxel channels,
	/// summed in double over every voxel of every frame.
	double residualPathValue(const SharedImageSet& x)
	{
		FiniteDifferences differences(x);
		auto r = differences.createRangeSis();
		r->setSelection(Selection());
		EXPECT_EQ(differences.apply(x, *r), Status::Success);
		double total = 0.0;
		for (int i = 0; i < r->size(); ++i)
		{
			const std::vector<float> v = values(*r, i);
			const int channels = r->get(i)->descriptor().channels;
			for (size_t k = 0; k < v.size(); k += static_cast<size_t>(channels))
			{
				double sq = 0.0;
				for (int c = 0; c < channels; ++c)
					sq += double(v[k + static_cast<size_t>(c)]) * v[k + static_cast<size_t>(c)];
				total += std::sqrt(sq);
			}
		}
		return total;
	}

	TEST(IsotropicTV, ValueEqualsTheDifferenceOperatorsLengths)
	{
		// Odd sizes, so that every border and slice split of the one-pass sum shows; frames that x
		// does not select count 0.
		struct Case
		{
			const char* name;
			int frames, w, h, s;
			std::vector<int> selected; // empty: all
		};
		const Case cases[] = {
		    {"volume", 1, 17, 13, 11, {}},
		    {"images", 2, 19, 7, 1, {}},
		    {"line", 1, 23, 1, 1, {}},
		    {"selected frames", 3, 9, 8, 5, {0, 2}},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto x = TestSupport::makeSet<float>(c.frames, c.w, c.h, c.s, 1, [](int, int, int, int, int) { return 0.0; });
			fillRandom(*x, 7);
			if (!c.selected.empty())
				x->setSelection(Selection(c.selected));
			IsotropicTV tv(*x);
			Status status = Status::Failed;
			const double value = tv.eval(*x, &status);
			EXPECT_EQ(status, Status::Success);
			const double expected = residualPathValue(*x);
			ASSERT_GT(expected, 1.0);
			EXPECT_NEAR(value, expected, 1e-6 * expected);
		}
	}

	TEST(IsotropicTV, TheSameValueWithAnyNumberOfThreads)
	{
		// 64 x 48 x 24 voxels, two and a quarter chunks of rows: noise whose scale changes from
		// slice to slice (1e-3 to 1e3) with one voxel in five a thousand times larger, so that sums
		// of the lengths grouped by thread would differ in their last bits.
		auto x = tvVolume(64, 48, 24, [](int, int, int) { return 0.0; });
		fillRandom(*x, 11);
		auto& image = TestSupport::typed<float>(*x, 0);
		std::mt19937 pick(12);
		const float sliceScales[] = {1.0f, 1e3f, 1e-3f, 3.7f, 0.11f, 270.0f, 1e-2f};
		for (std::int64_t k = 0; k < image.descriptor().elementCount(); ++k)
			image[k] *= sliceScales[(k / (64 * 48)) % 7] * (pick() % 5 == 0 ? 1000.0f : 1.0f);
		x->get(0)->setDirtyMem();
		const float* v = image.data();
		const ImageDescriptor& d = image.descriptor();
		IsotropicTV tv(*x);
		const int previousThreads = omp_get_max_threads();
		const double first = isotropicVariation(v, d, 3);
		const float firstValue = tv.eval(*x);
		for (int threads : {1, 2, 3})
		{
			omp_set_num_threads(threads);
			EXPECT_EQ(isotropicVariation(v, d, 3), first) << threads << " threads";
			EXPECT_EQ(tv.eval(*x), firstValue) << threads << " threads";
		}
		omp_set_num_threads(previousThreads);
		EXPECT_NEAR(first, residualPathValue(*x), 1e-6 * first);
	}

	/// Relative gap between a central difference of the value and the gradient along a random d.
	template <class TV>
	double tvCentralDifferenceGap()
	{
		auto x = tvVolume(3, 3, 2, [](int, int, int) { return 0.0; });
		auto d = x->clone();
		fillRandom(*x, 31);
		fillRandom(*d, 32);
		TV tv(*x);
		auto g = x->clone();
		EXPECT_EQ(tv.gradient(*x, *g), Status::Success);
		const double e = 1e-2;
		auto shifted = [&](double s) {
			auto y = x->clone();
			ImageMath::SetLeaf target(*y);
			target = ImageMath::SetLeaf(*x) + s * ImageMath::SetLeaf(*d);
			return static_cast<double>(tv.eval(*y));
		};
		const double difference = (shifted(e) - shifted(-e)) / (2 * e);
		const double directional = dot(*g, *d);
		return std::abs(difference - directional) / std::abs(directional);
	}

	TEST(TotalVariation, GradientsAgreeWithCentralDifferences)
	{
		EXPECT_LT(tvCentralDifferenceGap<IsotropicTV>(), 1e-3);
		EXPECT_LT(tvCentralDifferenceGap<AnisotropicTV>(), 1e-3);
	}

	template <class TV>
	void expectNoHessian()
	{
		auto x = tvVolume(3, 1, 1, [](int, int, int) { return 1.0; });
		TV tv(*x);
		try
		{
			tv.hessian(*x);
			ADD_FAILURE() << "no exception";
		}
		catch (const std::runtime_error& error)
		{
			EXPECT_STREQ(error.what(), "Not implemented");
		}
	}

	TEST(TotalVariation, HessianIsNotAvailable)
	{
		expectNoHessian<IsotropicTV>();
		expectNoHessian<AnisotropicTV>();
	}
}
