/*
 * Checks how an expression is sorted by its relation to an output set and a placeholder Variable,
 * and how makePoly's type-erased wrapper evaluates, substitutes and converts trees.
 * classifyExpression answers 1 for the output plus a term proportional to the placeholder, 2 for
 * other uses of the output and 0 for the trees here that don't contain it. Log captures around the
 * calls tell silent results from the one that warns.
 */
#include "host/core/LogCapture.h"
#include "imagemath/ImageMath.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::ImageMath;
using namespace Kestrion::TestSupport;

namespace
{
	// Owns the sets that the leaves in each test are built on, so it is declared before them and
	// outlives them. Each set has its own constant, apart from b and rgb, which makes results easy
	// to trace.
	struct Fixture
	{
		std::unique_ptr<SharedImageSet> out = makeSet<float>(2, 3, 3, 1, 1, [](int, int, int, int, int) { return 1; });
		std::unique_ptr<SharedImageSet> a = makeSet<float>(2, 3, 3, 1, 1, [](int, int, int, int, int) { return 2; });
		std::unique_ptr<SharedImageSet> b = makeSet<float>(2, 3, 3, 1, 1, [](int, int, int, int, int) { return 3; });
		std::unique_ptr<SharedImageSet> rgb = makeSet<float>(2, 3, 3, 1, 3, [](int, int, int, int, int) { return 3; });
	};
}

TEST(Classification, SplittingCases)
{
	Fixture f;
	SetLeaf o(*f.out), a(*f.a), b(*f.b), rgb(*f.rgb);
	Variable v(1);
	struct Case
	{
		const char* name;
		std::unique_ptr<ExprBase> expression;
		int expected;
		int channels = 1;
	};
	// Proportionality is judged through nested quotients: a / (b / x) equals a * x / b and gives
	// 1, while a / (x * b) has x in the denominator and gives 2. An added constant image, as in a
	// + x, also breaks it. Asking for 3 channels on the one-channel output turns the plain sum
	// into 2.
	Case cases[] = {
	    {"out + x", makePoly(o + v), 1},
	    {"x + out", makePoly(v + o), 1},
	    {"out + 0.5 * x", makePoly(o + 0.5 * v), 1},
	    {"out + x / 3", makePoly(o + v / 3.0), 1},
	    {"out + (x * a) / b", makePoly(o + (v * a) / b), 1},
	    {"out + a / (b / x)", makePoly(o + a / (b / v)), 1},
	    {"out + a / x", makePoly(o + a / v), 2},
	    {"out + exp(x)", makePoly(o + v.exp()), 2},
	    {"out + a / (x * b)", makePoly(o + a / (v * b)), 2},
	    {"out + x * x", makePoly(o + v * v), 2},
	    {"2 * out + x", makePoly(2.0 * o + v), 2},
	    {"out * x", makePoly(o * v), 2},
	    {"out + out", makePoly(o + o), 2},
	    {"out + (a + x)", makePoly(o + (a + v)), 2},
	    {"x alone", makePoly(v), 0},
	    {"a + x", makePoly(a + v), 0},
	    {"out + x, 3 channels requested", makePoly(o + v), 2, 3},
	    {"out + wrapped x", makePoly(o + withDeviceStrategy(v, FollowData) * 2.0), 1},
	    {"no channels", makePoly(rgb.streamChannels(0)), 0, 0},
	};
	for (Case& c : cases)
	{
		// A fresh capture per case ties a stray log entry to its name; results of 2 must be silent
		// here as well.
		Log::Capture capture;
		EXPECT_EQ(classifyExpression(*c.expression, c.channels, *f.out), c.expected) << c.name;
		EXPECT_EQ(capture.entries().size(), 0u) << c.name;
	}
}

TEST(Classification, TermWithoutPlaceholderWarns)
{
	Fixture f;
	SetLeaf o(*f.out), b(*f.b);
	Log::Capture capture;
	EXPECT_EQ(classifyExpression(*makePoly(o + 2.0 * b), 1, *f.out), 2);
	ASSERT_EQ(capture.entries().size(), 1u);
	EXPECT_EQ(capture.entries()[0].level, Log::Warning);
	EXPECT_EQ(capture.entries()[0].category, "");
	EXPECT_EQ(capture.entries()[0].message, "No variable in expression");
}

TEST(Classification, IsBinaryOpComparesTexts)
{
	Fixture f;
	SetLeaf a(*f.a), b(*f.b);
	auto sum = a + b;
	auto product = a * b;
	// Text is generated for both trees before they are compared; the returned strings themselves
	// aren't needed.
	sum.evalString(true);
	product.evalString(true);
	EXPECT_TRUE(internal::isBinaryOp<ImgOps::add>(sum));
	EXPECT_FALSE(internal::isBinaryOp<ImgOps::mult>(sum));
	EXPECT_TRUE(internal::isBinaryOp<ImgOps::mult>(product));
	EXPECT_FALSE(internal::isBinaryOp<ImgOps::add>(a.exp()));
}

TEST(PolyWrapper, TypesSubstitutionAndEvaluation)
{
	Fixture f;
	SetLeaf a(*f.a), o(*f.out);
	SharedImage frame(constantImage<float>(3, 3, 1, 1, 5));
	SharedImage frameB(constantImage<float>(3, 3, 1, 1, 7));
	FrameLeaf lf(&frame);
	// The type follows the operands: 0 without images, 1 for frames, 2 for sets.
	EXPECT_EQ(makePoly(Scalar<double>(1.0))->exprType(), 0);
	EXPECT_EQ(makePoly(lf + lf)->exprType(), 1);
	EXPECT_EQ(makePoly(a * a)->exprType(), 2);

	// A frame tree leaves a set alone; a set tree evaluates into it.
	auto frameTree = makePoly(lf * 2.0);
	EXPECT_FALSE(frameTree->evalImpl(*f.out));
	EXPECT_EQ(typed<float>(*f.out, 0)[0], 1.0f);
	EXPECT_TRUE(makePoly(a * 2.0)->eval(*f.out));
	EXPECT_EQ(typed<float>(*f.out, 1)[4], 4.0f);

	// Substituting the placeholder.
	auto update = makePoly(lf + Variable(1));
	EXPECT_FALSE(update->evalImpl(frame)) << "a tree with a placeholder is not evaluated";
	// Substitution returns a separate tree to evaluate. The refused evaluation left the frame at
	// 5, so the completed sum stores 5 + 7 = 12.
	auto completed = update->substituteVariableWithImg(frameB);
	ASSERT_TRUE(completed);
	EXPECT_TRUE(completed->evalImpl(frame));
	EXPECT_EQ(typed<float>(frame)[8], 12.0f);
	// Without a placeholder there is nothing to replace and the result is null, so callers must
	// test it before use.
	EXPECT_EQ(makePoly(lf * 2.0)->substituteVariableWithImg(frameB), nullptr);
	// Putting a set in the placeholder's position makes the frame tree a set tree.
	auto overSet = makePoly(lf + Variable(1))->substituteVariableWithImg(*f.a);
	EXPECT_EQ(overSet->exprType(), 2);

	// Texts of wrapped trees are the trees' own.
	auto tree = a * 2.0 + 1.0;
	EXPECT_EQ(makePoly(tree)->glExprInterface().evalString(true), tree.evalString(true));
	EXPECT_EQ(withDeviceStrategy(tree, CpuOnly).evalString(true), tree.evalString(true));
	// Converting picks one frame of the two-frame tree, whereas a clone keeps both.
	EXPECT_EQ(makePoly(tree)->convertToSharedImgExpr(1)->numImgs(), 1);
	EXPECT_EQ(makePoly(tree)->clone()->numImgs(), 2);
}
