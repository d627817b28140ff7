// Pointwise operators: selections, surplus frames, weights, in-place application and clones.
#include "operators/DiagonalOperator.h"
#include "tests/operators/OperatorFixtures.h"

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	// Applies pointwise factors, a constant or exp(-b) of a weight image, to small sets and
	// compares the stored pixels with hand-computed values. The cases cover frames that get no
	// result, accumulation through an update expression, the match between weight and frame
	// counts, and what a clone takes over. Within a test, later calls build on what earlier ones
	// left in the sets, so their order matters.
	TEST(Diagonal, SelectionsSurplusFramesAndAccumulation)
	{
		auto in = TestSupport::makeSet<float>(2, 3, 2, 1, 1, [](int i, int x, int, int, int) { return 1.0 + i + x; });
		auto out = TestSupport::makeSet<float>(3, 3, 2, 1, 1, TestSupport::constantPixels(7));
		DiagonalOperatorTpl<ImageMath::Scalar<float>> d(ImageMath::Scalar<float>(2.0f), *out);
		in->setSelection(Selection(std::vector<int>{0}));

		// Without update: frame 0 scaled, frame 1 unselected in the input, frame 2 beyond it.
		EXPECT_EQ(d.apply(*in, *out), Status::Success);
		EXPECT_EQ(values(*out, 0), (std::vector<float>{2, 4, 6, 2, 4, 6}));
		// The output started at 7, so zeros here show that a frame without a result is cleared,
		// not skipped.
		EXPECT_EQ(values(*out, 1), std::vector<float>(6, 0.0f));
		EXPECT_EQ(values(*out, 2), std::vector<float>(6, 0.0f));

		// An accumulating update adds a zero result where nothing is computed: frames 1 and 2 keep
		// what they hold, also the one beyond the input's frames.
		auto acc = TestSupport::makeSet<float>(3, 3, 2, 1, 1, TestSupport::constantPixels(7));
		ImageMath::SetLeaf o(*acc);
		// Variable(1) stands for the operator's one-channel result: the first pixel of frame 0
		// becomes 7 + 0.5 * 2 = 8.
		auto update = ImageMath::makePoly(o + 0.5 * ImageMath::Variable(1));
		EXPECT_EQ(d.apply(*in, *acc, update.get()), Status::Success);
		EXPECT_EQ(values(*acc, 0), (std::vector<float>{8, 9, 10, 8, 9, 10}));
		EXPECT_EQ(values(*acc, 1), std::vector<float>(6, 7.0f));
		EXPECT_EQ(values(*acc, 2), std::vector<float>(6, 7.0f));
		EXPECT_EQ(d.applyAdjoint(*in, *acc, update.get()), Status::Success);
		// A real factor is its own adjoint, so this call adds the same halves again: at x = 2, 10
		// + 0.5 * 6 = 13.
		EXPECT_EQ(values(*acc, 0), (std::vector<float>{9, 11, 13, 9, 11, 13}));
	}

	TEST(Diagonal, WeightsExpMinusB)
	{
		auto in = TestSupport::makeSet<float>(3, 2, 1, 1, 1, [](int i, int x, int, int, int) { return 1.0 + i + x; });
		auto out = TestSupport::makeSet<float>(3, 2, 1, 1, 1, TestSupport::constantPixels(5));
		auto one = TestSupport::makeSet<float>(1, 2, 1, 1, 1, [](int, int x, int, int, int) { return 0.5 * x; });
		auto two = TestSupport::makeSet<float>(2, 2, 1, 1, 1, TestSupport::constantPixels(0));
		// With b = 0.5 x, frame 2 at x = 1 becomes 4 * exp(-0.5), about 2.426.
		DiagonalOperatorTpl<ExpMinusSetExpr> shared((-ImageMath::SetLeaf(*one)).exp(), *out);
		EXPECT_EQ(shared.apply(*in, *out), Status::Success);
		for (int i = 0; i < 3; ++i)
			for (int x = 0; x < 2; ++x)
				EXPECT_NEAR(values(*out, i)[static_cast<size_t>(x)], (1.0 + i + x) * std::exp(-0.5 * x), 1e-6) << "one image weights every frame";

		// Two weight images for three frames: refused before anything is written.
		auto before = values(*out, 2);
		DiagonalOperatorTpl<ExpMinusSetExpr> mismatched((-ImageMath::SetLeaf(*two)).exp(), *out);
		EXPECT_EQ(mismatched.apply(*in, *out), Status::Failed);
		EXPECT_EQ(values(*out, 2), before);
		// The clone keeps the two-image expression and is refused as well.
		EXPECT_EQ(mismatched.clone()->apply(*in, *out), Status::Failed);
	}

	TEST(Diagonal, InPlaceAndClones)
	{
		auto out = TestSupport::makeSet<float>(2, 2, 1, 1, 1, [](int i, int x, int, int, int) { return 1.0 + i + x; });
		auto other = TestSupport::makeSet<float>(1, 2, 1, 1, 1, TestSupport::constantPixels(0));
		DiagonalOperatorTpl<ImageMath::Scalar<double>> d(ImageMath::Scalar<double>(3.0), *out, other.get());
		EXPECT_EQ(&d.rangeRef(), other.get());
		// Source and target are the same set. Each pixel depends only on itself, so frame 1 goes
		// from 2 and 3 to 6 and 9.
		EXPECT_EQ(d.apply(ImageMath::SetLeaf(*out), *out, *out), Status::Success);
		EXPECT_EQ(values(*out, 1), (std::vector<float>{6, 9}));
		auto copy = d.clone();
		EXPECT_EQ(&copy->domainRef(), out.get());
		// The separate range is not carried over: the clone's range is the domain set again.
		EXPECT_EQ(&copy->rangeRef(), out.get());
		EXPECT_EQ(d.expr()->imgDesc().channels, 1);
	}
}
