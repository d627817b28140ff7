#include "host/core/LogCapture.h"
#include "imagemath/ImageMath.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace Kestrion;
using namespace Kestrion::ImageMath;
using namespace Kestrion::TestSupport;

namespace
{
	constexpr double kLowest = std::numeric_limits<double>::lowest();
	constexpr double kInf = std::numeric_limits<double>::infinity();
	const double kNaN = std::numeric_limits<double>::quiet_NaN();
}

TEST(Reductions, FrameSumsAndExtremesWithPositions)
{
	// 4 x 3 x 2 frame, 3 channels; channel c of pixel (x, y, z) = (c + 1) * (x + 4y + 12z), channel 2 negated.
	SharedImage frame(makeImage<float>(4, 3, 2, 3, [](int x, int y, int z, int c) { return (c == 2 ? -1 : 1) * (c + 1) * (x + 4 * y + 12 * z); }));
	FrameLeaf leaf(&frame);
	const double n = 24, total = n * (n - 1) / 2;
	std::vector<Eigen::Vector4i> positions(2, Eigen::Vector4i::Constant(9));
	EXPECT_EQ(leaf.sum(), Eigen::Vector3d(total, 2 * total, -3 * total));
	const Eigen::VectorXd maximum = leaf.max(&positions);
	EXPECT_EQ(maximum, Eigen::Vector3d(23, 46, 0));
	ASSERT_EQ(positions.size(), 5u);
	EXPECT_EQ(positions[2], Eigen::Vector4i(3, 2, 1, 0));
	EXPECT_EQ(positions[3], Eigen::Vector4i(3, 2, 1, 0));
	EXPECT_EQ(positions[4], Eigen::Vector4i(0, 0, 0, 0)) << "ties go to the first pixel";
	positions.clear();
	EXPECT_EQ(leaf.min(&positions), Eigen::Vector3d(0, 0, -69));
	EXPECT_EQ(positions[2], Eigen::Vector4i(3, 2, 1, 0));
	// Without positions (parallel) the same values.
	EXPECT_EQ(leaf.max(), maximum);
	// A sum never touches the list.
	positions.assign(1, Eigen::Vector4i::Zero());
	internal::ReductionWrapperTpl<ImgOps::add, FrameLeaf>(leaf).eval(&positions);
	EXPECT_EQ(positions.size(), 1u);
}

TEST(Reductions, ValuesThatNeverBeatTheStartValue)
{
	struct Case
	{
		const char* name;
		double value;
		double max;
		double min;
		Eigen::Vector4i position;
	};
	const Case cases[] = {
	    {"all -1e300", -1e300, -1e300, -1e300, {0, 0, 0, 0}},
	    {"all -inf", -kInf, -kInf, -kInf, {0, 0, 0, 0}},
	    {"all +inf", kInf, kInf, kInf, {0, 0, 0, 0}},
	    {"all NaN", kNaN, kNaN, kNaN, {-1, -1, -1, 0}},
	};
	for (const Case& c : cases)
	{
		SharedImage frame(constantImage<double>(5, 4, 1, 1, c.value));
		FrameLeaf leaf(&frame);
		std::vector<Eigen::Vector4i> positions;
		auto expectValue = [&](double got, double expected) {
			if (std::isnan(expected))
				EXPECT_TRUE(std::isnan(got)) << c.name;
			else
				EXPECT_EQ(got, expected) << c.name;
		};
		for (const Eigen::VectorXd& r : {leaf.max(), leaf.max(&positions)})
			expectValue(r[0], c.max);
		for (const Eigen::VectorXd& r : {leaf.min(), leaf.min(&positions)})
			expectValue(r[0], c.min);
		ASSERT_EQ(positions.size(), 2u);
		EXPECT_EQ(positions[0], c.position) << c.name;
	}
	// NaN pixels among numbers are skipped.
	SharedImage mixed(makeImage<float>(3, 1, 1, 1, [](int x, int, int, int) { return x == 1 ? std::nan("") : x; }));
	EXPECT_EQ(FrameLeaf(&mixed).max()[0], 2.0);
}

TEST(Reductions, SetLevelSelectionTiesAndEmptySelections)
{
	auto set = makeSet<float>(4, 3, 2, 1, 2, [](int i, int x, int, int, int c) { return c == 0 ? i + x : (i == 1 || i == 3 ? 9 : 0); });
	ConstSetLeaf leaf(*set);
	// Sums over all frames and over the selection {1, 3}.
	EXPECT_EQ(leaf.sum(), Eigen::Vector2d(2 * (0 + 1 + 2 + 3) * 3 + 4 * 2 * 3, 9 * 6 * 2));
	EXPECT_EQ(leaf.sum(Selection({1, 3})), Eigen::Vector2d(2 * (1 + 3) * 3 + 2 * 2 * 3, 9 * 6 * 2));
	// Maximum with positions: channel 1 ties between frames 1 and 3 and goes to frame 1.
	std::vector<Eigen::Vector4i> positions;
	EXPECT_EQ(leaf.max(&positions), Eigen::Vector2d(5, 9));
	ASSERT_EQ(positions.size(), 2u);
	EXPECT_EQ(positions[0], Eigen::Vector4i(2, 0, 0, 3));
	EXPECT_EQ(positions[1], Eigen::Vector4i(0, 0, 0, 1));
	positions.clear();
	EXPECT_EQ(leaf.min(&positions), Eigen::Vector2d(0, 0));
	EXPECT_EQ(positions[0], Eigen::Vector4i(0, 0, 0, 0));
	// A selection holding none of the set's indices: the start value and no position.
	positions.clear();
	const Eigen::VectorXd none = leaf.max(&positions, Selection({7}));
	EXPECT_EQ(none, Eigen::Vector2d(kLowest, kLowest));
	EXPECT_EQ(positions[0], Eigen::Vector4i(-1, -1, -1, -1));
	EXPECT_EQ(leaf.min(nullptr, Selection({7}))[0], std::numeric_limits<double>::max());
}

TEST(Reductions, SquaredNormAndOneDimensionalFrames)
{
	auto ones = makeSet<float>(3, 10, 10, 1, 2, [](int, int, int, int, int) { return 1; });
	EXPECT_EQ(SetLeaf(*ones).squaredl2Norm(), Eigen::Vector2d(300, 300));
	// One-row frames (deferred to pool tasks) and a half-float frame.
	auto rows = makeSet<float>(5, 7, 1, 1, 1, [](int i, int x, int, int, int) { return i * x; });
	std::vector<Eigen::Vector4i> positions;
	EXPECT_EQ(SetLeaf(*rows).max(&positions)[0], 24.0);
	EXPECT_EQ(positions[0], Eigen::Vector4i(6, 0, 0, 4));
	SharedImage half(makeImage<Half>(4, 4, 1, 1, [](int x, int y, int, int) { return x + y; }));
	EXPECT_EQ(FrameLeaf(&half).sum()[0], 48.0);
	// A CPU-only (double) set reduced through pool tasks.
	auto doubles = makeSet<double>(6, 4, 4, 1, 1, [](int i, int, int, int, int) { return i; });
	EXPECT_EQ(SetLeaf(*doubles).sum()[0], 16.0 * 15);
	EXPECT_EQ(SetLeaf(*doubles).abs().max()[0], 5.0);
}

TEST(Reductions, ExpressionOperands)
{
	SharedImage a(makeImage<float>(4, 4, 1, 1, [](int x, int, int, int) { return x; }));
	SharedImage labels(makeImage<std::uint16_t>(4, 4, 1, 1, [](int x, int y, int, int) { return (x + y) % 3; }));
	FrameLeaf la(&a);
	Array<SharedImage, std::uint16_t> ll(&labels);
	EXPECT_EQ((la * la).sum()[0], 4 * (0 + 1 + 4 + 9));
	EXPECT_EQ((ll == 1).cast<float>().sum()[0], 5.0);
	auto distance = select(ll != 0, (la - 1.0).abs(), 100.0f);
	std::vector<Eigen::Vector4i> positions;
	EXPECT_EQ(distance.min(&positions)[0], 0.0);
	EXPECT_EQ(positions[0], Eigen::Vector4i(1, 0, 0, 0));
}

TEST(Reductions, SixtyFourBitIndexArithmetic)
{
	// 2048 x 2048 x 1024 pixels: beyond 2^31 pixels and, with 3 channels, beyond 2^32 elements.
	const std::int64_t W = 2048, H = 2048, S = 1024, N = W * H * S;
	EXPECT_EQ(N, 4294967296LL);
	EXPECT_EQ(internal::pixelPosition(N - 1, W, H), Eigen::Vector3i(2047, 2047, 1023));
	EXPECT_EQ(internal::pixelPosition(3000000000LL, W, H), Eigen::Vector3i(3000000000LL % W, (3000000000LL / W) % H, 3000000000LL / (W * H)));
	const auto [first, count] = internal::pixelRange(N, 7, 6);
	EXPECT_EQ(first + count, N);
	EXPECT_EQ(internal::pixelRange(N, 7, 0).second, N / 7 + 1);
	EXPECT_GT((N - 1) * 3 + 2, std::int64_t{1} << 33);
}

TEST(Reductions, TeamsMergeTheirPartialResults)
{
	// 64 x 64 x 24 pixels: one and a half chunks, folded by the whole OpenMP team. Integer values,
	// so sums are exact in any merge order; the reference is a plain scan of the same values.
	const auto value = [](int x, int y, int z, int c) { return (c == 0 ? 1 : -1) * (((x + 3 * y + 7 * z) % 101) - 50.0); };
	SharedImage volume(makeImage<float>(64, 64, 24, 2, value));
	double sum[2] = {0, 0}, high[2] = {kLowest, kLowest}, low[2] = {kInf, kInf};
	for (int z = 0; z < 24; ++z)
		for (int y = 0; y < 64; ++y)
			for (int x = 0; x < 64; ++x)
				for (int c = 0; c < 2; ++c)
				{
					const double v = value(x, y, z, c);
					sum[c] += v;
					high[c] = std::max(high[c], v);
					low[c] = std::min(low[c], v);
				}
	FrameLeaf leaf(&volume);
	EXPECT_EQ(leaf.sum(), Eigen::Vector2d(sum[0], sum[1]));
	EXPECT_EQ(leaf.max(), Eigen::Vector2d(high[0], high[1]));
	EXPECT_EQ(leaf.min(), Eigen::Vector2d(low[0], low[1]));
	// NaN everywhere but one pixel: that pixel's value, found by whichever thread holds it.
	SharedImage sparse(makeImage<float>(64, 64, 24, 1, [](int x, int y, int z, int) { return x == 5 && y == 60 && z == 21 ? -3.0 : kNaN; }));
	EXPECT_EQ(FrameLeaf(&sparse).max()[0], -3.0);
	EXPECT_EQ(FrameLeaf(&sparse).min()[0], -3.0);
	EXPECT_EQ(internal::reductionTeamSize(64 * 64 * 16), omp_get_max_threads());
}

TEST(Reductions, TheSameResultWithAnyNumberOfThreads)
{
	// 512 x 288 pixels, two and a quarter chunks of a reduction (the smallest size at which
	// partial sums merged in arrival order showed it). Channel 0 is noise of mixed
	// magnitude and sign (around 1e6 and 1e-3), whose sum changes in its last bits when partial
	// sums meet in another order. Channel 1 is noise in [0, 1) with NaN over the first chunk and
	// its extremes reached twice, in different chunks.
	const int W = 512, H = 288;
	const std::int64_t N = std::int64_t{W} * H;
	const std::int64_t maxAt[] = {70000, 140000}, minAt[] = {66000, 131100};
	std::mt19937 random(7);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	auto image = std::make_unique<TypedImage<float>>(W, H, 1, 2);
	float* data = image->data();
	long double reference = 0;
	double magnitudes = 0;
	for (std::int64_t p = 0; p < N; ++p)
	{
		const double scale = random() % 4 == 0 ? 1e6 : 1e-3;
		data[2 * p] = static_cast<float>(scale * (unit(random) - 0.3));
		reference += data[2 * p];
		magnitudes += std::abs(data[2 * p]);
		data[2 * p + 1] = p < 65536 ? static_cast<float>(kNaN) : static_cast<float>(unit(random));
	}
	for (std::int64_t p : maxAt)
		data[2 * p + 1] = 2.0f;
	for (std::int64_t p : minAt)
		data[2 * p + 1] = -1.0f;
	SharedImage frame(std::move(image));
	FrameLeaf leaf(&frame);

	const int previousThreads = omp_get_max_threads();
	Eigen::VectorXd firstSum;
	for (int threads : {1, 2, 3, 7})
	{
		omp_set_num_threads(threads);
		const Eigen::VectorXd sum = leaf.sum();
		std::vector<Eigen::Vector4i> positions;
		const Eigen::VectorXd high = leaf.max(&positions), low = leaf.min(&positions);
		if (firstSum.size() == 0)
			firstSum = sum;
		EXPECT_EQ(sum[0], firstSum[0]) << threads << " threads";
		EXPECT_EQ(high, Eigen::Vector2d(high[0], 2.0)) << threads << " threads";
		EXPECT_EQ(low[1], -1.0) << threads << " threads";
		EXPECT_EQ(leaf.max()[1], 2.0) << threads << " threads";
		ASSERT_EQ(positions.size(), 4u);
		// Ties go to the lowest pixel, whichever thread folds which chunk.
		EXPECT_EQ(positions[1], Eigen::Vector4i(maxAt[0] % W, maxAt[0] / W, 0, 0)) << threads << " threads";
		EXPECT_EQ(positions[3], Eigen::Vector4i(minAt[0] % W, minAt[0] / W, 0, 0)) << threads << " threads";
	}
	omp_set_num_threads(previousThreads);
	// Summed in order within chunks and then over the chunks, at most chunk + chunks additions
	// stand between any value and the total, each rounding by at most 2^-53 of what it adds up.
	const double chunks = std::ceil(static_cast<double>(N) / 65536.0);
	const double bound = (65536.0 + chunks) * std::ldexp(1.0, -53) * magnitudes;
	EXPECT_LE(std::abs(static_cast<long double>(firstSum[0]) - reference), bound) << "sum " << firstSum[0];
}
