// Finite differences and the Laplacian: closed-form values on a short line, exact adjointness on
// random double sets, the frame selection rules and the failures.
#include "host/core/LogCapture.h"
#include "imagemath/ImageMath.h"
#include "operators/LinearOperatorTreeNode.h"
#include "solvers/FiniteDifferences.h"
#include "solvers/LaplaceOperator.h"
#include "tests/support/Images.h"

#include <gtest/gtest.h>

#include <random>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	// Builds a one-frame, one-row set from interleaved values: channel c of pixel x is v[x *
	// channels + c]. Six values with two channels give three pixels, and channel 1 of pixel 2 is
	// v[5]. The number of values has to be a multiple of `channels`, because the width comes from
	// an integer division.
	std::unique_ptr<SharedImageSet> lineSet(std::vector<double> v, int channels = 1)
	{
		return TestSupport::makeSet<double>(1, static_cast<int>(v.size()) / channels, 1, 1, channels,
		                                    [&](int, int x, int, int, int c) { return v[static_cast<size_t>(x * channels + c)]; });
	}

	// Copies every element of frame i, all channels included, so the returned vector does not
	// follow later writes to the set and can be compared with a literal list.
	std::vector<double> doubles(SharedImageSet& set, int i = 0)
	{
		const auto& image = TestSupport::typed<double>(set, i);
		return {image.data(), image.data() + image.descriptor().elementCount()};
	}

	// Fills all frames and channels with values from [-1, 1). The generator is seeded by the
	// caller, so a failing case repeats with the same numbers.
	void fillDoubles(SharedImageSet& set, unsigned seed)
	{
		std::mt19937 engine(seed);
		std::uniform_real_distribution<double> uniform(-1.0, 1.0);
		for (int i = 0; i < set.size(); ++i)
		{
			auto& image = TestSupport::typed<double>(set, i);
			for (std::int64_t k = 0; k < image.descriptor().elementCount(); ++k)
				image[k] = uniform(engine);
			// The loop above writes straight into the pixel array, so the change to the memory
			// copy has to be announced separately.
			set.get(i)->setDirtyMem();
		}
	}

	// Inner product over all frames and channels, accumulated in double. The loops run over the
	// frames and elements of `a`, so `b` must have at least as many of both.
	double dotOfDoubles(SharedImageSet& a, SharedImageSet& b)
	{
		double sum = 0.0;
		for (int i = 0; i < a.size(); ++i)
		{
			const auto x = doubles(a, i);
			const auto y = doubles(b, i);
			for (size_t k = 0; k < x.size(); ++k)
				sum += x[k] * y[k];
		}
		return sum;
	}

	std::unique_ptr<SharedImageSet> zeroSet(int frames, int w, int h, int s, int channels)
	{
		return TestSupport::makeSet<double>(frames, w, h, s, channels, [](int, int, int, int, int) { return 0.0; });
	}

	// Keeps only the entries of level Error, as "category: message" in the order they were logged,
	// so a test can compare the complete list and notice an extra or a missing error.
	std::vector<std::string> loggedErrors(const Log::Capture& capture)
	{
		std::vector<std::string> out;
		for (const Log::Entry& e : capture.entries())
			if (e.level == Log::Error)
				out.push_back(e.category + ": " + e.message);
		return out;
	}

	// The value past the end of the line counts as 0: (1, 2, 4) gives 2-1, 4-2 and 0-4, that is
	// (1, 2, -4). The adjoint takes the previous value minus the current one, again with 0
	// outside: 0-1, 1-2 and 2-(-4) give (-1, -1, 6).
	TEST(FiniteDifferences, ShortLineGivesForwardDifferencesAndNegativeDivergence)
	{
		auto x = lineSet({1, 2, 4});
		FiniteDifferences d(*x);
		auto dx = d.createRangeSis();
		ASSERT_EQ(dx->get(0)->descriptor().channels, 1);
		ASSERT_EQ(d.apply(*x, *dx), Status::Success);
		auto w = lineSet({1, 2, -4});
		auto dtw = zeroSet(1, 3, 1, 1, 1);
		ASSERT_EQ(d.applyAdjoint(*w, *dtw), Status::Success);
		EXPECT_EQ(doubles(*dtw), (std::vector<double>{-1, -1, 6}));
		// w equals D x here, so <x, D^T w> must be the squared norm of D x: -1 - 2 + 24 = 21 = 1 +
		// 4 + 16. Small integers are exact in double, which allows an exact comparison.
		EXPECT_EQ(dotOfDoubles(*x, *dtw), 21.0);
		// Compared after the adjoint so that a fault in one direction does not hide the other.
		EXPECT_EQ(doubles(*dx), (std::vector<double>{1, 2, -4}));
	}

	// The differences make their range on demand and have no range set: their adjoint and the
	// product D^T D (the total variation's Hessian) are built and applied through the sets D
	// makes, and asking any of them for a set they lack is an error, not a read through null.
	TEST(FiniteDifferences, AdjointAndProductOfAnOperatorWithoutARangeSet)
	{
		auto x = lineSet({1, 2, 4});
		const FiniteDifferences d(*x);
		EXPECT_EQ(d.range(), nullptr);
		EXPECT_THROW(d.rangeRef(), std::logic_error);

		// The adjoint swaps the two ends of D: its range is D's domain, the very object x, and its
		// domain is the range set that D does not have. Hence the null pointer here and the throw
		// from the reference accessor.
		const auto adjoint = d.adjoint();
		EXPECT_EQ(adjoint->domain(), nullptr);
		EXPECT_EQ(adjoint->range(), x.get());
		EXPECT_THROW(adjoint->domainRef(), std::logic_error);
		// Shaped like D's range: one channel per axis of the line.
		const auto made = adjoint->createDomainSis();
		ASSERT_EQ(made->size(), 1);
		EXPECT_EQ(made->get(0)->descriptor().channels, 1);
		EXPECT_EQ(adjoint->createRangeSis()->size(), 1);
		auto w = lineSet({1, 2, -4});
		auto dtw = zeroSet(1, 3, 1, 1, 1);
		ASSERT_EQ(adjoint->apply(*w, *dtw), Status::Success);
		EXPECT_EQ(doubles(*dtw), (std::vector<double>{-1, -1, 6}));

		// D^T D x = -div grad x: (-1, -1, 6) for the differences (1, 2, -4) of x (float sets, which
		// the composition's intermediate set is read as).
		auto xf = TestSupport::makeSet<float>(1, 3, 1, 1, 1, [](int, int x, int, int, int) { return std::vector<double>{1, 2, 4}[size_t(x)]; });
		const FiniteDifferences df(*xf);
		// The product takes an adjoint and a clone, so `df` itself is not handed over. Both ends
		// of D^T D are D's domain, which is why domain and range are the same set below.
		const auto hessian = df.adjoint() * df.clone();
		EXPECT_EQ(hessian->domain(), xf.get());
		EXPECT_EQ(hessian->range(), xf.get());
		auto dtdx = hessian->createRangeSis();
		ASSERT_EQ(hessian->apply(*xf, *dtdx), Status::Success);
		const auto& got = TestSupport::typed<float>(*dtdx, 0);
		EXPECT_EQ(std::vector<double>(got.data(), got.data() + 3), (std::vector<double>{-1, -1, 6}));
	}

	// A neighbour outside the line contributes nothing, unlike in the differences, where it counts
	// as 0. For (1, 2, 4) this gives 2-1 = 1, (1-2)+(4-2) = 1 and 2-4 = -2. The last value would
	// be -6 if the Laplacian were formed as -D^T D.
	TEST(LaplaceOperator, ShortLineGivesNeumannLaplacian)
	{
		auto x = lineSet({1, 2, 4});
		LaplaceOperator l(*x);
		auto lx = zeroSet(1, 3, 1, 1, 1);
		ASSERT_EQ(l.apply(*x, *lx), Status::Success);
		EXPECT_EQ(doubles(*lx), (std::vector<double>{1, 1, -2}));
	}

	// Checks <D x, w> = <x, D^T w> and <L x, y> = <x, L^T y> on independent random sets. The
	// identity needs no reference values, so it covers borders and axis order for every layout at
	// once.
	TEST(DifferenceOperators, AdjointOnRandomSetsOfEveryDimension)
	{
		struct Case
		{
			int w, h, s, axes;
		};
		// `axes` is the expected channel count of D x. The one-column image still has two axes: an
		// extent of 1 in x does not remove the x channel when there are several rows.
		const Case cases[] = {{17, 1, 1, 1}, {9, 7, 1, 2}, {6, 5, 4, 3}, {1, 8, 1, 2}};
		unsigned seed = 3;
		for (const Case& c : cases)
		{
			SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.s);
			auto x = zeroSet(2, c.w, c.h, c.s, 1);
			auto y = zeroSet(2, c.w, c.h, c.s, 1);
			auto w = zeroSet(2, c.w, c.h, c.s, c.axes);
			// The seed advances with every set, so x, y and w differ within a case and between
			// cases. Equal inputs could satisfy the identity through symmetry alone.
			fillDoubles(*x, seed++);
			fillDoubles(*y, seed++);
			fillDoubles(*w, seed++);

			FiniteDifferences d(*x);
			EXPECT_EQ(d.createRangeSis()->get(0)->descriptor().channels, c.axes);
			auto dx = zeroSet(2, c.w, c.h, c.s, c.axes);
			auto dtw = zeroSet(2, c.w, c.h, c.s, 1);
			ASSERT_EQ(d.apply(*x, *dx), Status::Success);
			ASSERT_EQ(d.applyAdjoint(*w, *dtw), Status::Success);
			const double forward = dotOfDoubles(*dx, *w);
			// The bound is relative to the product itself, because its size varies with the number
			// of elements in the layout.
			EXPECT_LT(std::abs(forward - dotOfDoubles(*x, *dtw)), 1e-10 * std::abs(forward));

			LaplaceOperator l(*x);
			auto lx = zeroSet(2, c.w, c.h, c.s, 1);
			auto ly = zeroSet(2, c.w, c.h, c.s, 1);
			ASSERT_EQ(l.apply(*x, *lx), Status::Success);
			ASSERT_EQ(l.applyAdjoint(*y, *ly), Status::Success);
			const double lxy = dotOfDoubles(*lx, *y);
			EXPECT_LT(std::abs(lxy - dotOfDoubles(*x, *ly)), 1e-10 * std::abs(lxy));
			// Each pair of neighbours enters the Laplacian twice with opposite signs, so the
			// values of a frame sum to zero up to rounding. On the short line above, 1 + 1 - 2 =
			// 0. Only frame 0 is summed.
			double total = 0.0;
			for (double v : doubles(*lx))
				total += v;
			EXPECT_NEAR(total, 0.0, 1e-10);
		}
	}

	TEST(FiniteDifferences, LastSliceOfVolumeGivesMinusTheSliceInZ)
	{
		// The value rises by 7 per slice, so the z difference of slice 0 is 7 everywhere. Slice 1
		// has nothing behind it and gives 0 minus itself: at (2, 1, 1) the input is 1+2+3+7 = 13
		// and the result -13. Channel 2 holds the z differences.
		auto x = TestSupport::makeSet<double>(1, 3, 2, 2, 1, [](int, int px, int py, int pz, int) { return 1 + px + 3 * py + 7 * pz; });
		FiniteDifferences d(*x);
		auto dx = d.createRangeSis();
		ASSERT_EQ(d.apply(*x, *dx), Status::Success);
		const auto& in = TestSupport::typed<double>(*x, 0);
		auto& out = TestSupport::typed<double>(*dx, 0);
		for (int py = 0; py < 2; ++py)
			for (int px = 0; px < 3; ++px)
			{
				EXPECT_EQ(out.at(px, py, 1, 2), -in.at(px, py, 1));
				EXPECT_EQ(out.at(px, py, 0, 2), 7.0);
			}
	}

	TEST(FiniteDifferences, FramesSelectedInOneSetAreZeroedAndInNeitherUntouched)
	{
		// Frame 0 computed, frame 1 selected only in the output, frame 2 in neither.
		auto x = TestSupport::makeSet<double>(3, 4, 1, 1, 1, [](int, int px, int, int, int) { return px * px; });
		// x is (0, 1, 4, 9), whose differences are (1, 3, 5, -9). w is (1, 2, 5, 10), whose
		// adjoint is (0-1, 1-2, 2-5, 5-10) = (-1, -1, -3, -5).
		auto w = TestSupport::makeSet<double>(3, 4, 1, 1, 1, [](int, int px, int, int, int) { return px * px + 1; });
		x->setSelection(Selection(std::vector<int>{0}));
		w->setSelection(Selection(std::vector<int>{0}));
		FiniteDifferences d(*x);
		for (bool adjointDirection : {false, true})
		{
			SCOPED_TRACE(adjointDirection ? "adjoint" : "forward");
			// The output starts at 5, a value neither direction produces, so a frame that was
			// zeroed can be told from one that was never written.
			auto out = TestSupport::makeSet<double>(3, 4, 1, 1, 1, [](int, int, int, int, int) { return 5.0; });
			out->setSelection(Selection(std::vector<int>{0, 1}));
			ASSERT_EQ(adjointDirection ? d.applyAdjoint(*w, *out) : d.apply(*x, *out), Status::Success);
			EXPECT_EQ(doubles(*out, 0), adjointDirection ? (std::vector<double>{-1, -1, -3, -5}) : (std::vector<double>{1, 3, 5, -9}));
			EXPECT_EQ(doubles(*out, 1), std::vector<double>(4, 0.0));
			EXPECT_EQ(doubles(*out, 2), std::vector<double>(4, 5.0));
		}
	}

	// The Laplacian differs from the finite differences here: a frame missing from the input's
	// selection keeps its old value instead of being zeroed. Frame 1 is (0, 1, 2), which gives (1,
	// 0, -1).
	TEST(LaplaceOperator, FramesTheInputDoesNotSelectAreUntouched)
	{
		auto x = TestSupport::makeSet<double>(2, 3, 1, 1, 1, [](int, int px, int, int, int) { return px; });
		x->setSelection(Selection(std::vector<int>{1}));
		auto out = TestSupport::makeSet<double>(2, 3, 1, 1, 1, [](int, int, int, int, int) { return 5.0; });
		LaplaceOperator l(*x);
		ASSERT_EQ(l.apply(*x, *out), Status::Success);
		EXPECT_EQ(doubles(*out, 0), std::vector<double>(3, 5.0));
		EXPECT_EQ(doubles(*out, 1), (std::vector<double>{1, 0, -1}));
	}

	TEST(DifferenceOperators, FusedUpdateReadsThePreviousOutput)
	{
		auto x = lineSet({1, 2, 4});
		auto out = lineSet({10, 20, 30});
		FiniteDifferences d(*x);
		// The polynomial refers to the same set that receives the result, so each old value must
		// be read before it is replaced: 10 - 2*1 = 8, 20 - 2*2 = 16 and 30 - 2*(-4) = 38.
		const auto update = ImageMath::makePoly(ImageMath::SetLeaf(*out) - 2.0 * ImageMath::Variable(1));
		ASSERT_EQ(d.apply(*x, *out, update.get()), Status::Success);
		EXPECT_EQ(doubles(*out), (std::vector<double>{8, 16, 38}));
	}

	TEST(DifferenceOperators, MismatchesFailAndAreLogged)
	{
		// The capture has to exist before the first failing call, since the list compared below
		// must hold all four errors in call order.
		Log::Capture capture;
		auto image2d = zeroSet(1, 4, 3, 1, 1);
		FiniteDifferences d(*image2d);
		// A 4x3 image has two axes, so D needs two channels on its range side. Three channels are
		// refused as output of the forward and as input of the adjoint direction.
		auto threeChannels = zeroSet(1, 4, 3, 1, 3);
		EXPECT_EQ(d.apply(*image2d, *threeChannels), Status::Failed);
		EXPECT_EQ(d.applyAdjoint(*threeChannels, *image2d), Status::Failed);

		auto three = TestSupport::makeSet<double>(3, 4, 1, 1, 1, [](int, int, int, int, int) { return 0.0; });
		auto four = TestSupport::makeSet<double>(4, 4, 1, 1, 1, [](int, int, int, int, int) { return 9.0; });
		EXPECT_EQ(FiniteDifferences(*three).apply(*three, *four), Status::Failed);
		EXPECT_EQ(LaplaceOperator(*three).apply(*three, *four), Status::Failed);
		// The 9s are still there, so the mismatch in the number of images was found before
		// anything was written to the first frame.
		EXPECT_EQ(doubles(*four, 0), std::vector<double>(4, 9.0));

		EXPECT_EQ(loggedErrors(capture), (std::vector<std::string>{"CT.FiniteDifferences: Number of channels in output not correct.",
		                                                  "CT.FiniteDifferences: Number of channels in Input not correct.",
		                                                  "CT.FiniteDifferences: Number of images does not match.",
		                                                  "CT.LaplaceOperator: Number of images does not match."}));

		// No images on either side is a valid, empty job rather than a mismatch, so it reports
		// success.
		SharedImageSet empty;
		SharedImageSet emptyOut;
		EXPECT_EQ(LaplaceOperator(empty).apply(empty, emptyOut), Status::Success);
	}
}
