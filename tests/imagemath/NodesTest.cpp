/*
 * Checks image expression trees on the CPU side: which pixel type, frame count, channel count and
 * device strategy a node reports, and which values it yields per pixel. Small images with values
 * computed from x, y and channel are wrapped in leaves, operators combine the leaves into a tree,
 * and the tree is either queried directly, evaluated at one position, or assigned to an output
 * leaf whose image is then read back. Leaves are built on pointers or references to images
 * declared earlier in the same test, so those images have to outlive every tree that uses them.
 */
#include "imagemath/ImageMath.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <atomic>
#include <map>
#include <thread>

using namespace Kestrion;
using namespace Kestrion::ImageMath;
using namespace Kestrion::TestSupport;

namespace
{
	// The fill value defaults to 1. Output images pass 0 instead, so a pixel that an assignment
	// failed to write stands out from most expected results.
	template <class T>
	SharedImage frameOf(int w, int h, int s, int c, double value = 1.0)
	{
		return SharedImage(constantImage<T>(w, h, s, c, value));
	}

	// One row of the table below. The node is a borrowed pointer, which is why the test keeps each
	// expression in a named local instead of building it inside the table.
	struct TypeCase
	{
		const char* name;
		// Held as a plain int and compared with deviceStrategy(). The rows with a forced strategy
		// show that CpuOnly is 0 and FollowData is 2.
		int strategy;
		PixelType pixelType;
		int numImgs;
		ExprInterface* node;
	};
}

// The rows fix how a node derives its description from its operands. Strategy 0 appears for int32,
// double and five-channel data, 2 for float and uint16 data of up to four channels.
TEST(Nodes, ResultPixelTypesStrategiesAndFrameCounts)
{
	SharedImage f5 = frameOf<float>(2, 2, 1, 5), i32 = frameOf<std::int32_t>(2, 2, 1, 1), f64 = frameOf<double>(2, 2, 1, 1);
	SharedImage u16x4 = frameOf<std::uint16_t>(2, 2, 1, 4), u16 = frameOf<std::uint16_t>(2, 2, 1, 1);
	auto set7 = makeSet<float>(7, 2, 2, 1, 1, [](int, int, int, int, int) { return 0; });
	auto set1 = makeSet<float>(1, 2, 2, 1, 1, [](int, int, int, int, int) { return 0; });
	auto setU16 = makeSet<std::uint16_t>(3, 2, 2, 1, 1, [](int, int, int, int, int) { return 0; });
	TypedImage<float> fa(2, 2), fb(2, 2);
	FrameLeaf lf5(&f5), li32(&i32), lf64(&f64), lu16x4(&u16x4), lu16(&u16);
	SetLeaf l7(*set7), l1(*set1);
	// The pixel type is part of this leaf's C++ type, unlike in SetLeaf. That changes the result:
	// pow2 of this set reports Double, while pow2 of the untyped int32 frame keeps Int.
	Array<SharedImageSet, std::uint16_t> typedU16Set(*setU16);
	TypedLeaf<float> ta(&fa), tb(&fb);

	// Operand order matters for untyped frames, because the left operand supplies the pixel type:
	// frame * 2.0 stays UShort, 2.0 * frame is Double and 2.0f * frame is Float.
	auto frameTimesTwo = lu16 * 2.0;
	auto twoTimesFrame = 2.0 * lu16;
	auto twoFloatTimesFrame = 2.0f * lu16;
	auto comparison = lu16 > 0;
	auto squareInt = li32.pow2();
	auto squareTypedSet = typedU16Set.pow2();
	auto typedDifference = ta - tb;
	// A cast converts values but leaves the reported pixel type alone: the comparison under it is
	// UByte and so is the int cast. The float cast of the uint16 frame likewise still reports
	// UShort.
	auto intCast = (lu16 < 0.5).cast<int>();
	auto floatCast = lu16.cast<float>();
	// Length reports Double even for uint16 input, whereas the channel sum on the next line keeps
	// UShort.
	auto lengthU16 = lu16.length();
	auto sumU16 = lu16.channelSum();
	auto powInt = lu16.pow(2);
	auto powTypedSet = typedU16Set.pow(2);
	// A single frame combines with every frame of a set, so 7 and 1 give 7.
	auto setPlusFrame = l7 + lu16;
	auto oneSetTimesConstant = l1 * 2.0;
	auto setPlusConstant = l7 + 1.0;
	// The more restrictive operand wins: strategies 2 and 0 combine to 0. The pixel type still
	// comes from the left operand, UShort.
	auto mixedStrategy = lu16 * lf64;
	// The strategy follows the channel count of the view, not of its source: the four-channel
	// frame has strategy 2, its first channel repeated five times has 0.
	auto fiveChannelView = lu16x4.x().streamChannels(5);
	// The wrapper replaces the strategy in both directions. Here a float set that would report 2
	// is forced down to 0; the next line forces a double frame up from 0 to 2.
	auto forcedCpu = withDeviceStrategy(l7 * 2.0, CpuOnly);
	auto forcedFollow = withDeviceStrategy(lf64, FollowData);
	// A constant belongs to no image and reports 0 frames, so set + constant keeps the 7 of the
	// set.
	Scalar<double> constant(1.0);

	const TypeCase cases[] = {
	    {"5-channel float frame", 0, PixelType::Float, 1, &lf5},
	    {"int32 frame", 0, PixelType::Int, 1, &li32},
	    {"double frame", 0, PixelType::Double, 1, &lf64},
	    {"4-channel uint16 frame", 2, PixelType::UShort, 1, &lu16x4},
	    {"untyped frame * 2.0", 2, PixelType::UShort, 1, &frameTimesTwo},
	    {"2.0 * untyped frame", 2, PixelType::Double, 1, &twoTimesFrame},
	    {"2.0f * untyped frame", 2, PixelType::Float, 1, &twoFloatTimesFrame},
	    {"frame > 0", 2, PixelType::UByte, 1, &comparison},
	    {"pow2 of int32 frame", 0, PixelType::Int, 1, &squareInt},
	    {"pow2 of typed uint16 set", 2, PixelType::Double, 3, &squareTypedSet},
	    {"typed float - typed float", 2, PixelType::Double, 1, &typedDifference},
	    {"int cast of comparison", 2, PixelType::UByte, 1, &intCast},
	    {"float cast of uint16 frame", 2, PixelType::UShort, 1, &floatCast},
	    {"length of uint16 frame", 2, PixelType::Double, 1, &lengthU16},
	    {"channel sum of run-time uint16", 2, PixelType::UShort, 1, &sumU16},
	    {"pow of untyped frame, int exponent", 2, PixelType::UShort, 1, &powInt},
	    {"pow of typed uint16 set", 2, PixelType::Double, 3, &powTypedSet},
	    {"set of 7 + frame", 2, PixelType::Float, 7, &setPlusFrame},
	    {"set of 1 * constant", 2, PixelType::Float, 1, &oneSetTimesConstant},
	    {"set + constant", 2, PixelType::Float, 7, &setPlusConstant},
	    {"strategy-2 * strategy-0", 0, PixelType::UShort, 1, &mixedStrategy},
	    {"view of 5 channels", 0, PixelType::UShort, 1, &fiveChannelView},
	    {"forced CPU", 0, PixelType::Float, 7, &forcedCpu},
	    {"forced 2 over strategy 0", 0, PixelType::Double, 1, &forcedFollow},
	    {"constant", 2, PixelType::Double, 0, &constant},
	};
	for (const TypeCase& c : cases)
	{
		EXPECT_EQ(c.node->deviceStrategy(), c.strategy) << c.name;
		EXPECT_EQ(c.node->imgDesc().pixelType, c.pixelType) << c.name;
		EXPECT_EQ(c.node->numImgs(), c.numImgs) << c.name;
	}
	EXPECT_EQ(fiveChannelView.imgDesc().channels, 5);
	// A cast, like the square root below, is a node of its own with exactly one child, so code
	// that walks the tree passes through it to the operand.
	EXPECT_EQ(intCast.children().size(), 1u);
	EXPECT_EQ(lu16.sqrt().children().size(), 1u);
}

// The frames of one set may differ in pixel type. Converting the tree for frame i must therefore
// take the type from that frame: UShort for 0 and Float for 1, although the C++ tree is the same.
TEST(Nodes, PerFrameTreeTakesEachFramesPixelType)
{
	SharedImageSet set;
	set.add(constantImage<std::uint16_t>(2, 2, 1, 1, 1));
	set.add(constantImage<float>(2, 2, 1, 1, 1));
	SetLeaf leaf(set);
	auto tree = leaf * 2.0;
	EXPECT_EQ(tree.convertToSharedImgExpr(0).imgDesc().pixelType, PixelType::UShort);
	EXPECT_EQ(tree.convertToSharedImgExpr(1).imgDesc().pixelType, PixelType::Float);
}

TEST(Selection, EvaluatesOnlyTheChosenBranch)
{
	SharedImage f(makeImage<float>(4, 1, 1, 1, [](int x, int, int, int) { return x - 1.0; })); // -1, 0, 1, 2
	SharedImage out = frameOf<float>(4, 1, 1, 1, 0);
	FrameLeaf lf(&f), lo(&out);
	// At x = 1 the leaf is 0, so 1.0 / lf would be infinite there. The condition is false at that
	// pixel and the result has to be the plain 0 of the other branch.
	ASSERT_TRUE(lo.assign(select(lf != 0.0, 1.0 / lf, 0.0)));
	const float expected[] = {-1.0f, 0.0f, 1.0f, 0.5f};
	for (int x = 0; x < 4; ++x)
		EXPECT_EQ(typed<float>(out)[x], expected[x]) << x;
	// The member form takes the condition as its object and accepts two int constants. Pixel 0
	// holds -1 and gives 3, pixel 3 holds 2 and gives 7.
	ASSERT_TRUE(lo.assign((lf > 0.0).select(7, 3)));
	EXPECT_EQ(typed<float>(out)[0], 3.0f);
	EXPECT_EQ(typed<float>(out)[3], 7.0f);
	// Here one branch is the image that is also tested. Pixel 1 holds exactly 0, which is not
	// greater than 0, so it takes the constant.
	ASSERT_TRUE(lo.assign(select(lf > 0.0, lf, 0.0)));
	EXPECT_EQ(typed<float>(out)[1], 0.0f);
	EXPECT_EQ(typed<float>(out)[3], 2.0f);
}

TEST(Selection, OneChannelConditionChoosesForEveryChannel)
{
	// Only the middle pixel, x = 1, is set.
	SharedImage mask(makeImage<std::uint8_t>(3, 1, 1, 1, [](int x, int, int, int) { return x == 1; }));
	SharedImage rgb(makeImage<float>(3, 1, 1, 3, [](int x, int, int, int c) { return 10 * x + c; }));
	SharedImage out = frameOf<float>(3, 1, 1, 3, 0);
	Array<SharedImage, std::uint8_t> lm(&mask);
	FrameLeaf lc(&rgb), lo(&out);
	// The mask has one channel and the first branch three, so the result has three and the single
	// condition decides all of them. At x = 1 channel c yields 10 + c; the other two pixels yield
	// -1 in each channel.
	auto tree = select(lm.cast<bool>(), lc, -1.0);
	EXPECT_EQ(tree.imgDesc().channels, 3);
	ASSERT_TRUE(lo.assign(tree));
	for (int c = 0; c < 3; ++c)
	{
		EXPECT_EQ(typed<float>(out).at(0, 0, 0, c), -1.0f);
		EXPECT_EQ(typed<float>(out).at(1, 0, 0, c), 10.0f + c);
		EXPECT_EQ(typed<float>(out).at(2, 0, 0, c), -1.0f);
	}
	auto set5 = makeSet<float>(5, 3, 1, 1, 1, [](int, int, int, int, int) { return 1; });
	SetLeaf l5(*set5);
	// Both branches are constants without frames, so the count of 5 can only come from the
	// condition. Converting for one frame must reduce the condition too, which leaves 1.
	auto overSet = select(l5 > 0.0, 1.0, 2.0);
	EXPECT_EQ(overSet.numImgs(), 5);
	EXPECT_EQ(overSet.convertToSharedImgExpr(3).numImgs(), 1);
}

TEST(Casts, CpuValues)
{
	// Pixel 0 holds 0.1, pixel 1 NaN and pixel 2 0.7.
	SharedImage f(makeImage<double>(3, 1, 1, 1, [](int x, int, int, int) { return x == 0 ? 0.1 : (x == 1 ? std::nan("") : 0.7); }));
	Array<SharedImage> lf(&f);
	auto cpuFloat = lf.cast<float>().convertToMemImgExpr<double>();
	// The tree is evaluated in double, yet the cast must really round to float: 0.1 comes back as
	// the nearest float value, not as the double 0.1.
	EXPECT_EQ(cpuFloat.eval(0, {}), 0.10000000149011612);
	auto below = (lf < 0.5).cast<int>().convertToMemImgExpr<double>();
	EXPECT_EQ(below.eval(0, {}), 1.0);
	EXPECT_EQ(below.eval(1, {}), 0.0) << "NaN is not below";
	EXPECT_EQ(below.eval(2, {}), 0.0);
	// A bool cast tests for non-zero. Going through an integer would turn 0.7 into 0 and then
	// false.
	EXPECT_EQ(lf.cast<bool>().convertToMemImgExpr<double>().eval(2, {}), 1.0);
	// A plain C++ conversion of NaN or of an out-of-range double to int is undefined, so castValue
	// has to handle both: NaN becomes 0 and 1e300 stops at the largest int.
	EXPECT_EQ(internal::castValue<int>(std::nan("")), 0.0);
	EXPECT_EQ(internal::castValue<int>(1e300), 2147483647.0);
}

TEST(ChannelReductions, FoldsChannels)
{
	struct Case
	{
		const char* name;
		std::vector<double> channels;
		double sum;
		double max;
		double length;
	};
	// The all-negative row catches a maximum that starts from 0 instead of the first channel: it
	// must be -3. The lengths are Euclidean, for instance 1 + 25 + 25 = 51 under the root for the
	// ties.
	const Case cases[] = {
	    {"one channel", {-2}, -2, -2, 2},
	    {"three channels", {1, 2, 2}, 5, 2, 3},
	    {"ties", {-1, 5, 5}, 9, 5, std::sqrt(51.0)},
	    {"all negative", {-3, -7}, -10, -3, std::sqrt(58.0)},
	};
	for (const Case& c : cases)
	{
		const int n = static_cast<int>(c.channels.size());
		auto image = makeImage<double>(1, 1, 1, n, [&](int, int, int, int k) { return c.channels[static_cast<size_t>(k)]; });
		TypedLeaf<double> leaf(image.get());
		EXPECT_EQ(leaf.channelSum().eval(0, {}), c.sum) << c.name;
		EXPECT_EQ(leaf.channelMax().eval(0, {}), c.max) << c.name;
		EXPECT_DOUBLE_EQ(leaf.length().eval(0, {}), c.length) << c.name;
		// Compared exactly, not within a tolerance, so length must accumulate the squares the same
		// way as the spelled-out tree. Changing the order of summation in one of them can break
		// this.
		EXPECT_EQ(leaf.pow2().channelSum().sqrt().eval(0, {}), leaf.length().eval(0, {})) << c.name;
	}
	SharedImage u16 = frameOf<std::uint16_t>(4, 4, 1, 2);
	FrameLeaf lu(&u16);
	EXPECT_EQ(lu.length().imgDesc().pixelType, PixelType::Double);
	EXPECT_EQ(lu.length().imgDesc().channels, 1);
	EXPECT_EQ(lu.channelSum().imgDesc().pixelType, PixelType::UShort);
}

TEST(ChannelViews, ReadAndRepeat)
{
	SharedImage rgb(makeImage<float>(2, 2, 1, 3, [](int x, int y, int, int c) { return 100 * c + 10 * y + x; }));
	SharedImage gray(makeImage<float>(2, 2, 1, 1, [](int x, int, int, int) { return x + 1; }));
	SharedImage out = frameOf<float>(2, 2, 1, 2, 0), out3 = frameOf<float>(2, 2, 1, 3, 0);
	FrameLeaf lc(&rgb), lg(&gray), lo(&out), lo3(&out3);
	// The list names the source channel for each result channel: result 0 reads channel 2 and
	// result 1 reads channel 0. At (1, 1) that is 200 + 10 + 1 = 211 and 0 + 10 + 1 = 11.
	auto view = internal::ChannelSwizzleViewTpl<FrameLeaf>({2, 0}, lc);
	EXPECT_EQ(view.imgDesc().channels, 2);
	ASSERT_TRUE(lo.assign(view));
	EXPECT_EQ(typed<float>(out).at(1, 1, 0, 0), 211.0f);
	EXPECT_EQ(typed<float>(out).at(1, 1, 0, 1), 11.0f);
	// Repeating the gray channel three times makes the operands match. At (1, 0), channel 2 is 201
	// from the colour image plus 2 from the gray one.
	ASSERT_TRUE(lo3.assign(lc + lg.streamChannels(3)));
	EXPECT_EQ(typed<float>(out3).at(1, 0, 0, 2), 203.0f);
	EXPECT_EQ(lc.x().imgDesc().channels, 1);
	// Zero repeats is an accepted, empty view; only a negative count throws.
	EXPECT_EQ(lg.streamChannels(0).imgDesc().channels, 0);
	EXPECT_THROW(lg.streamChannels(-1), std::length_error);
}

TEST(Combination, StacksChannels)
{
	SharedImage rgb(makeImage<float>(2, 2, 1, 3, [](int x, int, int, int c) { return 10 * c + x; }));
	SharedImage gray(makeImage<float>(2, 2, 1, 1, [](int x, int y, int, int) { return 100 + x + 2 * y; }));
	SharedImage out = frameOf<float>(2, 2, 1, 4, 0);
	FrameLeaf lc(&rgb), lg(&gray), lo(&out);
	auto combined = combineChannels(lc, lg);
	// The two tables are parallel, one entry per result channel: which operand supplies it, and
	// which channel of that operand. Result channel 3 is therefore channel 0 of operand 1.
	EXPECT_EQ(combined.channelToOperand(), (std::vector<int>{0, 0, 0, 1}));
	EXPECT_EQ(combined.channelWithinOperand(), (std::vector<int>{0, 1, 2, 0}));
	ASSERT_TRUE(lo.assign(combined));
	// At (1, 1) channel 2 of the colour image is 20 + 1 = 21, and the gray pixel behind result
	// channel 3 is 100 + 1 + 2 = 103.
	EXPECT_EQ(typed<float>(out).at(1, 1, 0, 2), 21.0f);
	EXPECT_EQ(typed<float>(out).at(1, 1, 0, 3), 103.0f);
	// A constant adds a channel but has no extent, so the width comes from the image operand.
	auto withConstant = combineChannels(lg, Scalar<double>(5.0));
	EXPECT_EQ(withConstant.imgDesc().channels, 2);
	EXPECT_EQ(withConstant.imgDesc().width, 2);
	auto set4 = makeSet<float>(4, 2, 2, 1, 1, [](int, int, int, int, int) { return 0; });
	EXPECT_EQ(combineChannels(SetLeaf(*set4), Scalar<double>(1.0)).numImgs(), 4);
	auto three = combineChannels(lg, lg * 2.0, lg * 3.0);
	SharedImage out3 = frameOf<float>(2, 2, 1, 3, 0);
	FrameLeaf lo3(&out3);
	ASSERT_TRUE(lo3.assign(three));
	EXPECT_EQ(typed<float>(out3).at(1, 1, 0, 1), 2.0f * 103.0f);
}

TEST(Stash, ExpensiveValueOncePerPixelAndThread)
{
	SharedImage field(makeImage<double>(3, 2, 1, 3, [](int x, int y, int, int c) { return (c + 1) * (x + 1) - y; }));
	SharedImage out = frameOf<double>(3, 2, 1, 3, 0);
	FrameLeaf lf(&field), lo(&out);
	// Must equal the constant inside the stash expression. 0.25 is exact in both float and double,
	// so mixing the two types adds no rounding error.
	const double epsilon = 0.25;
	// A three-channel placeholder for the stashed operand. The expression reads it several times:
	// once as numerator and again under the root.
	StashVariable<double> v(3);
	auto node = stash(lf, v / (v.pow2().channelSum() + Scalar<float>(0.25f)).sqrt().streamChannels(3));
	EXPECT_EQ(node.imgDesc().channels, 3);
	EXPECT_EQ(node.imgDesc().width, 3);
	EXPECT_EQ(node.numImgs(), 1);
	EXPECT_EQ(node.deviceStrategy(), CpuOnly); // double data
	// Index -1 marks an entry that holds no pixel yet, so no later pixel index, which starts at 0,
	// can match it by accident.
	for (const auto& entry : node.entries())
		EXPECT_EQ(entry.index, -1);
	// Copied before the first evaluation, while the entries are still empty.
	auto copy = node;
	ASSERT_TRUE(lo.assign(node));
	ASSERT_TRUE(lo.assign(lo + copy)); // an independent copy computes the same values again
	const TypedImage<double>& g = typed<double>(field);
	for (int x = 0; x < 3; ++x)
		for (int c = 0; c < 3; ++c)
		{
			// Each vector is divided by sqrt(|g|^2 + epsilon). At x = 0, y = 1 the field is (0, 1,
			// 2), so the norm is sqrt(5.25). The factor 2 below comes from the second assignment,
			// which adds the same result once more.
			const double norm = std::sqrt(g.at(x, 1, 0, 0) * g.at(x, 1, 0, 0) + g.at(x, 1, 0, 1) * g.at(x, 1, 0, 1) + g.at(x, 1, 0, 2) * g.at(x, 1, 0, 2) + epsilon);
			EXPECT_NEAR(typed<double>(out).at(x, 1, 0, c), 2 * g.at(x, 1, 0, c) / norm, 1e-12);
		}
}

TEST(Resampling, NearestNeighbourRounding)
{
	// Operand 4 x 1 with values 10, 11, 12, 13; the result grid maps pixel x to operand x * s + o.
	auto operand = makeImage<float>(4, 1, 1, 1, [](int x, int, int, int) { return 10 + x; });
	// Outside the operand: its edge, or its border colour when it reads clamp-to-border.
	struct Case
	{
		double mapped;
		float expected;
		Wrap wrap = ClampToEdge;
	};
	// Halves round up: 2.5 reads operand pixel 3, while 1.49 reads pixel 1. With a border the
	// rounded index decides: -0.4 rounds to 0 and is inside, -0.6 rounds to -1 and gives 99; 3.49
	// is still pixel 3, but 3.5 rounds to 4, past the end.
	const Case cases[] = {{2.5, 13},
	                      {-0.4, 10},
	                      {-0.6, 10},
	                      {7.0, 13},
	                      {1.49, 11},
	                      {2.0, 12},
	                      {-0.4, 10, ClampToBorder},
	                      {-0.6, 99, ClampToBorder},
	                      {3.49, 13, ClampToBorder},
	                      {3.5, 99, ClampToBorder}};
	for (const Case& c : cases)
	{
		ImageDescriptorWorld from(operand->descriptor());
		// The result pixel 0 sits in the world where the operand pixel (mapped, 0, 0) sits.
		Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
		placement.block<3, 1>(0, 3) = from.pixelToWorld(Eigen::Vector3d(c.mapped, 0, 0));
		// With an extent of 1 the only pixel lies at the image centre, so a pure translation is
		// enough to place it. The Double type and three channels given here must not show up in
		// the node, which reports those of its operand.
		ImageDescriptorWorld to(ImageDescriptor(PixelType::Double, 1, 1, 1, 3), placement);
		TypedLeaf<float> leaf(operand.get(), false, Nearest, c.wrap, {99, 98, 97, 96});
		internal::ResampleTpl<TypedLeaf<float>> node(leaf, from, to);
		// The x translation of the sampling matrix is where result pixel 0 lands in operand
		// pixels, so a wrong mapping is told apart from a wrong rounding.
		EXPECT_NEAR(node.samplingMatrices().front()(0, 3), c.mapped, 1e-12);
		EXPECT_EQ(node.eval(0, {0, 0, 0, 0}), c.expected) << c.mapped << " wrap " << c.wrap;
		EXPECT_EQ(node.imgDesc().pixelType, PixelType::Float);
		EXPECT_EQ(node.imgDesc().channels, 1);
	}
}

TEST(ChannelAssignment, WritesOnlyTheListedChannels)
{
	auto set = makeSet<std::uint16_t>(3, 2, 2, 1, 3, [](int i, int x, int, int, int c) { return 100 * i + 10 * c + x; });
	SharedImage pair(makeImage<float>(2, 2, 1, 2, [](int x, int, int, int c) { return c == 0 ? 7 + x : 9; }));
	FrameLeaf lp(&pair);
	SetLeaf ls(*set);
	// Used as a target, the list works in the other direction: source channel 0 is written to
	// channel 2 and source channel 1 to channel 0.
	auto view = internal::ChannelSwizzleViewTpl<SetLeaf>({2, 0}, ls);
	// One source frame is written to all three frames of the set. At x = 1 the source holds (8,
	// 9), so the doubled values 16 and 18 arrive in channels 2 and 0.
	ASSERT_TRUE(view.assign(Array<SharedImage, float>(&pair) * 2.0));
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(typed<std::uint16_t>(*set, i).at(1, 0, 0, 2), 16) << i;
		EXPECT_EQ(typed<std::uint16_t>(*set, i).at(1, 0, 0, 0), 18) << i;
		EXPECT_EQ(typed<std::uint16_t>(*set, i).at(1, 0, 0, 1), 100 * i + 11) << "untouched channel, frame " << i;
	}
	SharedImage rgb(constantImage<float>(2, 2, 1, 3, 1));
	FrameLeaf lr(&rgb);
	// A constant is enough as a source, since the extent comes from the target view.
	ASSERT_TRUE(lr.y().assign(Scalar<double>(4.0)));
	EXPECT_EQ(typed<float>(rgb).at(1, 1, 0, 1), 4.0f);
	EXPECT_EQ(typed<float>(rgb).at(1, 1, 0, 2), 1.0f);
	// Repeating channels to get five of them exceeds four, and the strategy falls to CpuOnly
	// although the image has just three float channels.
	EXPECT_EQ(internal::ChannelSwizzleViewTpl<FrameLeaf>({0, 1, 2, 0, 1}, lr).deviceStrategy(), CpuOnly);
}

TEST(CoordinateLeaves, PixelImageTextureAndWorld)
{
	SharedImage frame(constantImage<float>(4, 4, 1, 1, 0));
	Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
	toWorld(0, 3) = 10;
	frame.setMatrixToWorld(toWorld);
	// Every coordinate leaf has four channels, x, y, z and 1. They are computed from the position,
	// not read from the frame, so y = 4 gives a value although the image is 4 high.
	auto pixel = makeCoordinates(frame, PixelCoordinates).convertToMemImgExpr<float>();
	const double expectedPixel[] = {3, 4, 0, 1};
	for (int c = 0; c < 4; ++c)
		EXPECT_EQ(pixel.eval(0, {3, 4, 0, c}), expectedPixel[c]) << c;
	auto image = makeCoordinates(frame, ImageCoordinates).convertToMemImgExpr<float>();
	// Image coordinates have their origin in the centre and refer to pixel centres: 0 + 0.5 - 4 /
	// 2 = -1.5. With a single slice z is 0 + 0.5 - 0.5 = 0.
	EXPECT_EQ(image.eval(0, {0, 0, 0, 0}), -1.5);
	EXPECT_EQ(image.eval(0, {0, 0, 0, 1}), -1.5);
	EXPECT_EQ(image.eval(0, {0, 0, 0, 2}), 0.0);
	// Texture coordinates also use pixel centres, scaled by the size: (1 + 0.5) / 4.
	EXPECT_EQ(makeCoordinates(frame, TextureCoordinates).convertToMemImgExpr<float>().eval(0, {1, 0, 0, 0}), 1.5 / 4);
	// The image coordinate -1.5 moved by the frame's x translation of 10.
	EXPECT_EQ(makeCoordinates(frame, WorldCoordinates).convertToMemImgExpr<float>().eval(0, {0, 0, 0, 0}), 8.5);

	// Linear-form mode: (x, y, z, 1) . w in every channel.
	const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
	Coordinates<const SharedImage> linear(internal::CoordinatesImpl({frame.descriptor()}, {identity}, {identity}, Eigen::Vector4d(1, 2, 3, 4), true,
	                                                                PixelCoordinates));
	// At (1, 1, 1) the product is 1 + 2 + 3 + 4 = 10, the same in all four channels.
	for (int c = 0; c < 4; ++c)
		EXPECT_EQ(linear.convertToMemImgExpr<float>().eval(0, {1, 1, 1, c}), 10.0) << c;

	auto set = makeSet<float>(12, 4, 4, 1, 1, [](int, int, int, int, int) { return 0; });
	auto coordinates = makeCoordinates(*set, PixelCoordinates);
	EXPECT_EQ(coordinates.numImgs(), 12);
	EXPECT_EQ(coordinates.convertToSharedImgExpr(5).numImgs(), 1);

	// Distance of each pixel from (3, 4): a length over the (x, y) view minus a two-channel point.
	SharedImage out = frameOf<float>(4, 4, 1, 1, 0);
	FrameLeaf lo(&out);
	ASSERT_TRUE(lo.assign((makeCoordinates(frame, PixelCoordinates).head<2>() - ChannelWiseScalar<double, 2>(Eigen::Vector2d(3, 4))).length()));
	// At (0, 0) the difference is (-3, -4) with length 5; at (3, 0) it is (0, -4) with length 4.
	EXPECT_EQ(typed<float>(out).at(0, 0), 5.0f);
	EXPECT_EQ(typed<float>(out).at(3, 0), 4.0f);
	// Coordinates combined with a constant: (x, y, 5).
	SharedImage out3 = frameOf<float>(4, 4, 1, 3, 0);
	FrameLeaf lo3(&out3);
	ASSERT_TRUE(lo3.assign(combineChannels(makeCoordinates(frame, PixelCoordinates).head<2>(), Scalar<double>(5.0))));
	EXPECT_EQ(typed<float>(out3).at(2, 3, 0, 0), 2.0f);
	EXPECT_EQ(typed<float>(out3).at(2, 3, 0, 1), 3.0f);
	EXPECT_EQ(typed<float>(out3).at(2, 3, 0, 2), 5.0f);
}

TEST(Masks, MaskLeavesAndOperandMasks)
{
	// Inner mask: the left half of a 4 x 2 image.
	auto inner = std::make_shared<ExplicitMask>(Eigen::Vector3i(4, 2, 1));
	for (int y = 0; y < 2; ++y)
		for (int x = 0; x < 2; ++x)
			inner->setValue({x, y, 0}, 1);
	// Stands for the value of the pixel that the mask is asked about; the operand mask fills it in
	// for each query.
	StashVariable<float> value(1);
	// Membership: inside the inner mask and the value not 0.
	auto expression = MaskLeaf<StashVariable<float>>(value, inner).cast<int>() * (value != 0.0).cast<int>();
	auto mask = makeOperandMask<float>(expression);
	// The expression reads the pixel value, so the position alone cannot answer a query.
	EXPECT_TRUE(mask->requiresPixelValue());
	const float zero[4] = {0, 0, 0, 0}, five[4] = {5, 0, 0, 0};
	EXPECT_EQ(mask->maskValue({0, 0, 0}, zero), 0) << "inside the inner mask but value 0";
	EXPECT_EQ(mask->maskValue({0, 0, 0}, five), 1) << "the same position with another value is not answered from a cache";
	EXPECT_EQ(mask->maskValue({3, 0, 0}, five), 0) << "outside the inner mask";
	SharedImage frame(constantImage<float>(4, 2, 1, 1, 5));
	EXPECT_TRUE(mask->isCompatible(&frame)) << "a single-pixel expression fits every frame";
	EXPECT_FALSE(mask->isCompatible(nullptr));
	// Baking the mask for a frame supplies that frame's own values. They are 5 everywhere, so what
	// remains is the inner mask: x = 1 inside, x = 2 outside.
	auto explicitMask = mask->createExplicitMask(frame);
	ASSERT_TRUE(explicitMask);
	EXPECT_EQ(explicitMask->maskValue({1, 1, 0}), 1);
	EXPECT_EQ(explicitMask->maskValue({2, 1, 0}), 0);

	// A mask leaf over a frame as a value, and its strategy (no GL form: CPU only).
	SharedImage out(constantImage<float>(4, 2, 1, 1, 0));
	FrameLeaf lf(&frame), lo(&out);
	auto leaf = MaskLeaf<FrameLeaf>(lf, inner);
	EXPECT_EQ(leaf.deviceStrategy(), CpuOnly);
	EXPECT_EQ(leaf.imgDesc().channels, 1);
	// The membership is cast to bool and multiplied, which keeps 5 in the left half and gives 0 in
	// the right.
	ASSERT_TRUE(lo.assign(lf * leaf.cast<bool>()));
	EXPECT_EQ(typed<float>(out).at(1, 1), 5.0f);
	EXPECT_EQ(typed<float>(out).at(2, 1), 0.0f);

	// Keeps scalar arguments as doubles by name. The vector and matrix overloads must exist
	// because the interface declares them, but nothing is recorded for them.
	struct RecordingSink : UniformSink
	{
		std::map<std::string, double> values;
		void setArgument(const std::string& n, int v) override { values[n] = v; }
		void setArgument(const std::string& n, bool v) override { values[n] = v; }
		void setArgument(const std::string& n, float v) override { values[n] = v; }
		void setArgument(const std::string& n, double v) override { values[n] = v; }
		void setArgument(const std::string&, const Eigen::Vector2d&) override {}
		void setArgument(const std::string&, const Eigen::Vector3d&) override {}
		void setArgument(const std::string&, const std::vector<float>&) override {}
		void setArgument(const std::string&, const Eigen::Matrix4d&) override {}
	} sink;
	auto u16Mask = makeOperandMask<std::uint16_t>(StashVariable<std::uint16_t>(1) > 0.0);
	// The expression's constant and its size under "mExpr", then the mask's own three.
	EXPECT_EQ(u16Mask->setIncludeArguments(sink, "m"), 5);
	EXPECT_EQ(sink.values["mMaskInteger"], 1);
	EXPECT_EQ(sink.values["mMaskTypeShift"], 0);
	// Shift and scale are the lowest value and the width of the integer range: 0 and 65535 for
	// uint16, and below -128 and 127 + 128 = 255 for int8.
	EXPECT_EQ(sink.values["mMaskTypeScale"], 65535);
	makeOperandMask<std::int8_t>(StashVariable<std::int8_t>(1) > 0.0)->setIncludeArguments(sink, "s");
	EXPECT_EQ(sink.values["sMaskTypeShift"], -128);
	EXPECT_EQ(sink.values["sMaskTypeScale"], 255);
}

TEST(Masks, ConcurrentTeamsDoNotShareEntries)
{
	// Two threads, each with its own OpenMP team, ask one operand mask about values of opposite
	// signs; thread numbers of the two teams coincide, their answers must not mix.
	auto mask = makeOperandMask<float>((StashVariable<float>(1) > 0.0).cast<int>());
	// Atomic because the workers of both teams may count errors at once.
	std::atomic<int> wrong{0};
	auto ask = [&](float sign) {
#pragma omp parallel for num_threads(2)
		for (int k = 0; k < 20000; ++k)
		{
			// Starting at k + 1 keeps the value away from 0, where both signs would give the same
			// answer and hide a mix-up.
			const float value[4] = {sign * static_cast<float>(k + 1), 0, 0, 0};
			if (mask->maskValue({0, 0, 0}, value) != (sign > 0 ? 1 : 0))
				++wrong;
		}
	};
	// Each thread gets its own copy of the lambda, but the copies refer to the same mask and
	// counter. Both threads have to be joined before the counter is read and before these locals
	// go away.
	std::thread positive(ask, 1.0f), negative(ask, -1.0f);
	positive.join();
	negative.join();
	EXPECT_EQ(wrong.load(), 0);
}
