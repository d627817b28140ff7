#include "host/core/LogCapture.h"
#include "imagemath/ImageMath.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

using namespace Kestrion;
using namespace Kestrion::ImageMath;
using namespace Kestrion::TestSupport;

namespace
{
	constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
	constexpr double kInf = std::numeric_limits<double>::infinity();

	/// Assigns `value` to a one-pixel frame of element type T and returns the stored element.
	template <class T>
	double storeThroughFrame(double value, double shift, double scale, bool storedValues)
	{
		auto image = constantImage<T>(1, 1, 1, 1, 0);
		ImageDescriptor d = image->descriptor();
		d.shift = shift;
		d.scale = scale;
		image->setDescriptorKeepingLayout(d);
		SharedImage frame(std::move(image));
		Array<SharedImage> leaf(&frame, storedValues);
		EXPECT_TRUE(leaf.assign(value));
		return static_cast<double>(typed<T>(frame)[0]);
	}

	struct ConversionCase
	{
		const char* name;
		PixelType type;
		double value;
		double shift;
		double scale;
		bool storedValues;
		double expected;
	};

	double storeAs(PixelType type, double value, double shift, double scale, bool stored)
	{
		return visitPixelType(
		    type, [&](auto e) { return storeThroughFrame<decltype(e)>(value, shift, scale, stored); }, [] { return kNaN; });
	}
}

TEST(Assignment, ConvertsRoundsAndSaturates)
{
	const ConversionCase cases[] = {
	    {"round up", PixelType::UByte, 1.6, 0, 1, false, 2},
	    {"half away from zero", PixelType::Short, -2.5, 0, 1, false, -3},
	    {"positive half", PixelType::Short, 2.5, 0, 1, false, 3},
	    {"mapped write", PixelType::UByte, 0.5, 1, 100, false, 150},
	    {"stored values", PixelType::UByte, 0.5, 1, 100, true, 1},
	    {"above range saturates", PixelType::UByte, 300, 0, 1, false, 255},
	    {"below range saturates", PixelType::UByte, -7, 0, 1, false, 0},
	    {"int16 low", PixelType::Short, -1e9, 0, 1, false, -32768},
	    {"NaN stores 0", PixelType::UShort, kNaN, 0, 1, false, 0},
	    {"NaN int32", PixelType::Int, kNaN, 0, 1, false, 0},
	    {"+inf saturates", PixelType::Int, kInf, 0, 1, false, 2147483647},
	    {"-inf saturates", PixelType::Byte, -kInf, 0, 1, false, -128},
	    {"uint32 top", PixelType::UInt, 5e9, 0, 1, false, 4294967295.0},
	    {"uint32 large", PixelType::UInt, 3000000000.4, 0, 1, false, 3000000000.0},
	    {"float keeps fraction", PixelType::Float, 1.0 / 3.0, 0, 1, false, static_cast<double>(1.0f / 3.0f)},
	    {"double exact", PixelType::Double, 0.1, 0, 1, false, 0.1},
	    {"half as float", PixelType::HFloat, 0.5, 0, 1, false, 0.5},
	    {"float NaN stays NaN", PixelType::Float, kNaN, 0, 1, false, kNaN},
	};
	for (const ConversionCase& c : cases)
	{
		const double got = storeAs(c.type, c.value, c.shift, c.scale, c.storedValues);
		if (std::isnan(c.expected))
			EXPECT_TRUE(std::isnan(got)) << c.name;
		else
			EXPECT_EQ(got, c.expected) << c.name;
	}
}

TEST(Assignment, ReadsOriginalIntensitiesAndWritesThroughTheOutputMapping)
{
	// Source stores (v + 10) * 2; destination stores (v + 0) * 4.
	auto source = constantImage<std::int16_t>(3, 2, 1, 1, 50); // original 50 / 2 - 10 = 15
	ImageDescriptor d = source->descriptor();
	d.shift = 10;
	d.scale = 2;
	source->setDescriptorKeepingLayout(d);
	SharedImage a(std::move(source));
	auto target = constantImage<std::int16_t>(3, 2, 1, 1, 0);
	d = target->descriptor();
	d.scale = 4;
	target->setDescriptorKeepingLayout(d);
	SharedImage b(std::move(target));
	Array<SharedImage> la(&a), lb(&b);
	lb = la;
	EXPECT_EQ(typed<std::int16_t>(b).at(2, 1), 60);
	// A float frame read from the int16 frame, its element type given explicitly.
	SharedImage f(constantImage<float>(3, 2, 1, 1, 0));
	Array<SharedImage> lf(&f);
	EXPECT_TRUE(lf.assign(Array<SharedImage, std::int16_t>(&a) / 4.0));
	EXPECT_EQ(typed<float>(f).at(0, 0), 3.75f);
}

TEST(Assignment, InPlaceProduct)
{
	SharedImage a(constantImage<std::uint8_t>(4, 4, 1, 1, 100));
	Array<SharedImage> la(&a);
	la *= 2.0;
	EXPECT_EQ(typed<std::uint8_t>(a).at(3, 3), 200);
	SharedImage b(constantImage<std::uint8_t>(4, 4, 1, 1, 1));
	Array<SharedImage> lb(&b);
	SharedImage half(constantImage<std::uint8_t>(4, 4, 1, 1, 50));
	Array<SharedImage> lh(&half);
	la *= lh / 100.0; // multiply by 0.5
	EXPECT_EQ(typed<std::uint8_t>(a).at(0, 0), 100);
}

TEST(Assignment, VolumesSplitSlicesAcrossThreads)
{
	// Slice split: 9 slices on 4 threads take 3, 2, 2, 2.
	const std::pair<int, int> expected[] = {{0, 3}, {3, 2}, {5, 2}, {7, 2}};
	for (int t = 0; t < 4; ++t)
		EXPECT_EQ(internal::sliceRange(9, 4, t), expected[t]) << t;
	EXPECT_EQ(internal::teamSize(2), 1);
	EXPECT_EQ(internal::teamSize(8), 1);
	EXPECT_EQ(internal::teamSize(9), omp_get_max_threads());
	// A 9-slice volume: every element written once with its own position.
	SharedImage volume(constantImage<float>(5, 4, 9, 2, 0));
	Array<SharedImage> out(&volume);
	auto source = makeImage<float>(5, 4, 9, 2, [](int x, int y, int z, int c) { return x + 10 * y + 100 * z + 1000 * c; });
	TypedLeaf<float> in(source.get());
	ASSERT_TRUE(out.assign(in * 2.0));
	for (int z : {0, 4, 8})
		EXPECT_EQ(typed<float>(volume).at(4, 3, z, 1), 2.0f * (4 + 30 + 100 * z + 1000)) << z;
}

namespace
{
	/// Sets the team size for one scope: the chunked loops must be exercised by more threads than
	/// the test run gives.
	struct TeamOf
	{
		explicit TeamOf(int threads) { omp_set_num_threads(threads); }
		~TeamOf() { omp_set_num_threads(previous); }
		int previous = omp_get_max_threads();
	};

	/// A volume several chunks of rows long (rows not a multiple of the chunks) through a whole
	/// frame, a block and a channel view: every element gets its own position's value once.
	template <class T>
	void checkVolumeOfManyChunks(const char* name)
	{
		constexpr int W = 64, H = 33, S = 37, C = 2;
		auto value = [](int x, int y, int z, int c) { return (x + 3 * y + 7 * z + 11 * c) % 1000; };
		auto source = makeImage<T>(W, H, S, C, value);
		SharedImage in(std::move(source)), out(constantImage<T>(W, H, S, C, 0));
		Array<SharedImage> li(&in), lo(&out);
		ASSERT_TRUE(lo.assign(li * 2.0 + 1.0)) << name;
		ASSERT_TRUE(lo.block({3, 2, 1}, {50, 30, 35}).assign(li.block({0, 0, 0}, {50, 30, 35}) + 5000.0)) << name;
		ASSERT_TRUE(internal::ChannelSwizzleViewTpl<Array<SharedImage>>({1}, lo).assign(li.x() + 10000.0)) << name;
		int wrong = 0;
		for (int z = 0; z < S; ++z)
			for (int y = 0; y < H; ++y)
				for (int x = 0; x < W; ++x)
					for (int c = 0; c < C; ++c)
					{
						const bool inBlock = x >= 3 && x < 53 && y >= 2 && y < 32 && z >= 1 && z < 36;
						const double expected =
						    c == 1 ? value(x, y, z, 0) + 10000.0 : inBlock ? value(x - 3, y - 2, z - 1, c) + 5000.0 : 2.0 * value(x, y, z, c) + 1.0;
						if (static_cast<double>(typed<T>(out).at(x, y, z, c)) != expected && ++wrong <= 3)
							ADD_FAILURE() << name << " at " << x << "," << y << "," << z << "," << c;
					}
		EXPECT_EQ(wrong, 0) << name;
	}
}

// Rows are taken in chunks by whichever thread is free: each row exactly once, whatever the
// shape, and a volume of many rows gives the team more than one chunk.
TEST(Assignment, ChunksOfRowsCoverEveryRowOnce)
{
	const TeamOf team(4);
	struct Shape
	{
		int slices, height;
		std::int64_t rowElements;
	};
	for (const Shape& s : {Shape{9, 1, 1 << 20}, Shape{37, 33, 128}, Shape{1, 5, 3}, Shape{300, 7, 1000}, Shape{12, 1, 1}})
	{
		const int rows = s.slices * s.height;
		const int chunks = internal::rowChunks(rows, s.rowElements);
		EXPECT_GE(chunks, 1) << rows;
		EXPECT_LE(chunks, rows) << rows;
		if (rows > 1 && rows * s.rowElements >= (std::int64_t(1) << 16))
		{
			EXPECT_GT(chunks, 1) << rows;
		}
		std::vector<std::atomic<int>> visits(static_cast<size_t>(rows));
		std::atomic<int> outside{0};
		internal::forEachRow(s.slices, s.height, s.rowElements, [&](int z, int y) {
			if (z < 0 || z >= s.slices || y < 0 || y >= s.height)
				++outside;
			else
				++visits[static_cast<size_t>(z * s.height + y)];
		});
		EXPECT_EQ(outside.load(), 0) << rows;
		EXPECT_EQ(std::count_if(visits.begin(), visits.end(), [](const std::atomic<int>& v) { return v.load() != 1; }), 0) << rows;
	}
}

TEST(Assignment, VolumesOfManyChunksWriteEveryElementOnce)
{
	const TeamOf team(4);
	checkVolumeOfManyChunks<float>("float");
	checkVolumeOfManyChunks<std::uint16_t>("uint16");
	checkVolumeOfManyChunks<std::int32_t>("int32");
}

TEST(Assignment, MultiChannelFrameAndChannelWiseFactor)
{
	SharedImage frame(makeImage<float>(3, 3, 1, 2, [](int x, int, int, int c) { return c == 0 ? x : 10.0; }));
	Array<SharedImage> leaf(&frame);
	leaf = leaf * Eigen::Vector2d(2.0, 0.5);
	EXPECT_EQ(typed<float>(frame).at(2, 1, 0, 0), 4.0f);
	EXPECT_EQ(typed<float>(frame).at(2, 1, 0, 1), 5.0f);
}

TEST(SetAssignment, SelectionChangesOnlySelectedFrames)
{
	auto set = makeSet<float>(6, 2, 2, 1, 1, [](int i, int, int, int, int) { return i; });
	set->setSelection(Selection({2, 5}));
	SetLeaf leaf(*set);
	ASSERT_TRUE(leaf.assign(leaf + 100.0));
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(typed<float>(*set, i)[3], (i == 2 || i == 5) ? i + 100.0f : float(i)) << i;
	set->setSelection(Selection());
	ASSERT_TRUE(leaf.assign(leaf * 0.0 + 1.0));
	for (int i = 0; i < 6; ++i)
		EXPECT_EQ(typed<float>(*set, i)[0], 1.0f) << "empty selection selects every frame, frame " << i;
}

TEST(SetAssignment, OneFrameOperandIsReadForEveryOutputFrame)
{
	auto out = makeSet<float>(10, 3, 2, 1, 1, [](int, int, int, int, int) { return 0; });
	auto many = makeSet<float>(10, 3, 2, 1, 1, [](int i, int, int, int, int) { return i; });
	auto one = makeSet<float>(1, 3, 2, 1, 1, [](int, int x, int, int, int) { return 1000 + x; });
	SetLeaf lo(*out), lm(*many), l1(*one);
	ASSERT_TRUE(lo.assign(lm + l1));
	for (int i = 0; i < 10; ++i)
		EXPECT_EQ(typed<float>(*out, i).at(2, 1), 1002.0f + i) << i;
	// The per-frame conversion of index 5 reads frame 0 of the one-frame set.
	auto frameLeaf = l1.convertToSharedImgExpr(5);
	EXPECT_EQ(frameLeaf.image(), one->get(0));
}

TEST(SetAssignment, OperandSetOfAnotherFrameCountIsRefused)
{
	auto out = makeSet<float>(10, 3, 2, 1, 1, [](int, int, int, int, int) { return 7; });
	auto three = makeSet<float>(3, 3, 2, 1, 1, [](int, int, int, int, int) { return 1; });
	SetLeaf lo(*out), l3(*three);
	Log::Capture capture;
	EXPECT_FALSE(lo.assign(l3 * 2.0));
	EXPECT_EQ(capture.count("Expression operand set has 3 frames where 1 or 10 are needed"), 1u);
	for (int i = 0; i < 10; ++i)
		EXPECT_EQ(typed<float>(*out, i)[0], 7.0f) << "nothing written, frame " << i;
}

TEST(Assignment, UnreadableOperandsAreReportedNotRead)
{
	SharedImage out(constantImage<float>(4, 4, 1, 1, 3));
	SharedImage other(constantImage<std::uint16_t>(4, 4, 1, 1, 9));
	SharedImage small(constantImage<float>(2, 2, 1, 1, 9));
	Array<SharedImage> lo(&out), lu(&other), ls(&small);
	struct Case
	{
		const char* name;
		std::function<bool()> assign;
		const char* message;
	};
	const Case cases[] = {
	    {"untyped operand of another element type", [&] { return lo.assign(lu + 1.0); },
	     "Expression operand frame holds uint16 data but would be read as float; give the operand its element type explicitly"},
	    {"typed operand of another element type", [&] { return lo.assign(Array<SharedImage, float>(&other) + 1.0); },
	     "Expression operand frame holds uint16 data but would be read as float; give the operand its element type explicitly"},
	    {"operand of another size", [&] { return lo.assign(ls + 1.0); }, nullptr},
	};
	for (const Case& c : cases)
	{
		Log::Capture capture;
		EXPECT_FALSE(c.assign()) << c.name;
		if (c.message)
		{
			EXPECT_EQ(capture.count(c.message), 1u) << c.name;
		}
		EXPECT_EQ(capture.entries("ImageMath", Log::Error).size(), 1u) << c.name;
		EXPECT_EQ(typed<float>(out)[5], 3.0f) << c.name;
	}
	// The element type stated explicitly makes the mixed tree readable.
	EXPECT_TRUE(lo.assign(Array<SharedImage, std::uint16_t>(&other) + 1.0));
	EXPECT_EQ(typed<float>(out)[5], 10.0f);
}

TEST(Assignment, FrameWithoutContentsIsReported)
{
	SharedImage empty(std::unique_ptr<MemImage>{});
	Array<SharedImage> leaf(&empty);
	Log::Capture capture;
	EXPECT_FALSE(leaf.assign(1.0));
	EXPECT_EQ(capture.count("Expression output frame has no memory image"), 1u);
}

namespace
{
	/// What storing an original intensity v into element type T gives: floats as they are, integers
	/// rounded half away from zero (std::round) and saturated to T's range.
	template <class T>
	double storedAs(double v)
	{
		if constexpr (std::is_integral_v<T>)
			return std::clamp(std::round(v), static_cast<double>(std::numeric_limits<T>::lowest()), static_cast<double>(std::numeric_limits<T>::max()));
		else
			return v;
	}

	/// A whole-frame assignment over two leaves into a mapped output (one leaf mapped too), a block written over it, a
	/// channel written through a view and a sum, each checked against plain loops; every value is
	/// a multiple of 0.25 that every element type holds exactly before rounding.
	template <class T>
	void checkEveryPathOf(const char* name)
	{
		constexpr int W = 5, H = 4, S = 3, C = 2;
		auto a = makeImage<T>(W, H, S, C, [](int x, int y, int z, int c) { return (x + 2 * y + 3 * z + 5 * c) % 21; });
		ImageDescriptor d = a->descriptor();
		d.shift = 1;
		d.scale = 2; // original = stored / 2 - 1
		a->setDescriptorKeepingLayout(d);
		auto b = makeImage<T>(W, H, S, C, [](int x, int y, int z, int c) { return (3 * x + y + z + c) % 8; });
		auto o = constantImage<T>(W, H, S, C, 0);
		d = o->descriptor();
		d.shift = 0.25;
		d.scale = 2; // stored = (original + 0.25) * 2
		o->setDescriptorKeepingLayout(d);
		SharedImage fa(std::move(a)), fb(std::move(b)), fo(std::move(o));
		Array<SharedImage> la(&fa), lb(&fb), lo(&fo);
		auto original = [&](int x, int y, int z, int c) { return static_cast<double>(typed<T>(fa).at(x, y, z, c)) / 2.0 - 1.0; };
		auto bValue = [&](int x, int y, int z, int c) { return static_cast<double>(typed<T>(fb).at(x, y, z, c)); };

		ASSERT_TRUE(lo.assign(la * 0.5 + lb - 3.0)) << name;
		ASSERT_TRUE(lo.block({1, 1, 1}, {3, 2, 1}).assign(lb.block({0, 0, 0}, {3, 2, 1}) + 0.5)) << name;
		ASSERT_TRUE(internal::ChannelSwizzleViewTpl<Array<SharedImage>>({1}, lo).assign(la.x() * -2.0)) << name;
		for (int z = 0; z < S; ++z)
			for (int y = 0; y < H; ++y)
				for (int x = 0; x < W; ++x)
					for (int c = 0; c < C; ++c)
					{
						double v = original(x, y, z, c) * 0.5 + bValue(x, y, z, c) - 3.0;
						if (z == 1 && x >= 1 && x < 4 && y >= 1 && y < 3)
							v = bValue(x - 1, y - 1, 0, c) + 0.5;
						if (c == 1)
							v = original(x, y, z, 0) * -2.0;
						ASSERT_EQ(static_cast<double>(typed<T>(fo).at(x, y, z, c)), storedAs<T>((v + 0.25) * 2.0)) << name << " at " << x << "," << y << "," << z << "," << c;
					}

		const Eigen::VectorXd sums = (la * lb).sum();
		ASSERT_EQ(sums.size(), C) << name;
		for (int c = 0; c < C; ++c)
		{
			double expected = 0;
			for (int z = 0; z < S; ++z)
				for (int y = 0; y < H; ++y)
					for (int x = 0; x < W; ++x)
						expected += original(x, y, z, c) * bValue(x, y, z, c);
			EXPECT_EQ(sums[c], expected) << name << " channel " << c;
		}
	}
}

// Float and 16-bit frames run loops compiled for their type, the others one loop for every type:
// both must give what the conversion rule says, through every kind of output.
TEST(Assignment, EveryPixelTypeThroughWholeFramesBlocksChannelViewsAndSums)
{
	checkEveryPathOf<std::int8_t>("int8");
	checkEveryPathOf<std::uint8_t>("uint8");
	checkEveryPathOf<std::int16_t>("int16");
	checkEveryPathOf<std::uint16_t>("uint16");
	checkEveryPathOf<std::int32_t>("int32");
	checkEveryPathOf<std::uint32_t>("uint32");
	checkEveryPathOf<float>("float");
	checkEveryPathOf<double>("double");
	checkEveryPathOf<Half>("half");
}

namespace
{
	/// A set-wide assignment of a tree with every kind of operand and node the CPU loops read (a
	/// caller's variable, per-channel factors, a cast, one- and two-operand operations, a selection,
	/// a device-strategy cap, a clamp-to-border block), evaluated twice with the variable changed in
	/// between, against plain loops over the same rule.
	template <class T>
	void checkSetTreeOf(const char* name)
	{
		constexpr int W = 4, H = 3, C = 2, N = 2;
		auto aSet = makeSet<T>(N, W, H, 1, C, [](int i, int x, int y, int, int c) { return (x + 2 * y + 3 * c + i) % 9; });
		auto bSet = makeSet<T>(N, W, H, 1, C, [](int i, int x, int y, int, int c) { return (3 * x + y + c + 2 * i) % 5; });
		auto outSet = makeSet<T>(N, W, H, 1, C, [](int, int, int, int, int) { return 0; });
		const std::array<float, 4> border{-6.5f, 7.25f, 0, 0};
		SetLeaf la(aSet.get()), lb(bSet.get()), out(outSet.get());
		Array<SharedImageSet> bBorder(bSet.get(), false, Nearest, ClampToBorder, border);
		double gain = 1.5;
		const Scalar<double&> gainLeaf(gain);
		const Eigen::Vector2d factors(0.5, -3.0);
		const auto tree = withDeviceStrategy(select(la > 4.0, (la * gainLeaf).template cast<int>(), -lb.abs().sqrt()) * factors, CpuOnly) +
		                  bBorder.block({-1, 0, 0}, {W, H, 1});
		for (double g : {1.5, -2.25})
		{
			gain = g;
			ASSERT_TRUE(out.assign(tree)) << name;
			for (int i = 0; i < N; ++i)
				for (int y = 0; y < H; ++y)
					for (int x = 0; x < W; ++x)
						for (int c = 0; c < C; ++c)
						{
							// The condition's first channel decides for every channel.
							const double a = (x + 2 * y + 3 * c + i) % 9, a0 = (x + 2 * y + i) % 9;
							auto b = [&](int bx) { return static_cast<double>((3 * bx + y + c + 2 * i) % 5); };
							const double chosen = a0 > 4.0 ? std::trunc(a * g) : -std::sqrt(b(x));
							const double v = chosen * factors[c] + (x == 0 ? static_cast<double>(border[c]) : b(x - 1));
							const double expected = std::is_floating_point_v<T> ? static_cast<double>(static_cast<T>(v)) : storedAs<T>(v);
							ASSERT_EQ(static_cast<double>(typed<T>(*outSet, i).at(x, y, 0, c)), expected)
							    << name << " gain " << g << " frame " << i << " at " << x << "," << y << "," << c;
						}
		}
	}
}

// Float and 16-bit sets run loops compiled for their type, 16-bit signed ones the loop for every type.
TEST(SetAssignment, TreeOfEveryOperandKindFollowsItsVariable)
{
	checkSetTreeOf<float>("float");
	checkSetTreeOf<std::uint16_t>("uint16");
	checkSetTreeOf<std::int16_t>("int16");
}
