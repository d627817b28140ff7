// Finite differences, the Laplacian and the total-variation terms on frames that live on the GPU:
// the GPU results against the CPU evaluation of the same float sets, adjointness of the GPU pair,
// fused updates and flat volumes.
#include "host/gl/ImageTexture.h"
#include "imagemath/PolyWrapper.h"
#include "solvers/AnisotropicTV.h"
#include "solvers/FiniteDifferences.h"
#include "solvers/IsotropicTV.h"
#include "solvers/LaplaceOperator.h"
#include "tests/operators/OperatorFixtures.h"
#include "tests/support/GlContext.h"

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	class DifferenceOperatorsGl : public GlTest
	{
	};

	struct Layout
	{
		int w, h, s, axes;
	};
	// Lines, images and volumes, including a one-column image and a one-row volume.
	const Layout kLayouts[] = {{17, 1, 1, 1}, {9, 7, 1, 2}, {6, 5, 4, 3}, {16, 12, 9, 3}, {1, 8, 1, 2}};

	std::unique_ptr<SharedImageSet> randomSet(const Layout& l, int channels, unsigned seed)
	{
		auto set = TestSupport::makeSet<float>(2, l.w, l.h, l.s, channels, [](int, int, int, int, int) { return 0.0; });
		fillRandom(*set, seed);
		return set;
	}

	void upload(SharedImageSet& set)
	{
		for (int i = 0; i < set.size(); ++i)
			ASSERT_NE(GL::currentTexture(*set.get(i)), nullptr);
	}

	std::unique_ptr<SharedImageSet> onGpu(const SharedImageSet& set)
	{
		auto copy = set.clone();
		upload(*copy);
		return copy;
	}

	bool writtenOnGpu(const SharedImageSet& set) { return set.get(0)->isGlCurrent() && !set.get(0)->isMemCurrent(); }

	/// GPU and CPU results agree to float rounding of a few additions of values in [-4, 4].
	void expectSame(SharedImageSet& gpu, SharedImageSet& cpu, const char* what)
	{
		double worst = 0.0;
		for (int i = 0; i < cpu.size(); ++i)
		{
			const auto g = values(gpu, i), c = values(cpu, i);
			ASSERT_EQ(g.size(), c.size()) << what;
			for (size_t k = 0; k < c.size(); ++k)
				worst = std::max(worst, static_cast<double>(std::abs(g[k] - c[k])));
		}
		EXPECT_LE(worst, 4e-6) << what;
	}

	TEST_F(DifferenceOperatorsGl, GpuPairIsAdjointAndEqualsTheCpuPath)
	{
		unsigned seed = 40;
		for (const Layout& l : kLayouts)
		{
			SCOPED_TRACE(testing::Message() << l.w << "x" << l.h << "x" << l.s);
			auto x = randomSet(l, 1, seed++);
			auto y = randomSet(l, 1, seed++);
			auto w = randomSet(l, l.axes, seed++);
			auto xGpu = onGpu(*x), yGpu = onGpu(*y), wGpu = onGpu(*w);

			FiniteDifferences d(*x);
			LaplaceOperator lap(*x);
			auto run = [&](auto&& op, SharedImageSet& in, int channels, const char* what) {
				auto out = TestSupport::makeSet<float>(2, l.w, l.h, l.s, channels, [](int, int, int, int, int) { return 0.0; });
				EXPECT_EQ(op(in, *out), Status::Success) << what;
				return out;
			};
			auto apply = [&](const LinearOperator& op) { return [&op](const SharedImageSet& in, SharedImageSet& out) { return op.apply(in, out); }; };
			auto adjoint = [&](const LinearOperator& op) { return [&op](const SharedImageSet& in, SharedImageSet& out) { return op.applyAdjoint(in, out); }; };

			auto dx = run(apply(d), *xGpu, l.axes, "D");
			auto dtw = run(adjoint(d), *wGpu, 1, "D^T");
			auto lx = run(apply(lap), *xGpu, 1, "L");
			auto ly = run(adjoint(lap), *yGpu, 1, "L^T");
			// A one-column frame is written through a block view, which only the CPU takes.
			for (SharedImageSet* result : {dx.get(), dtw.get(), lx.get(), ly.get()})
				EXPECT_EQ(writtenOnGpu(*result), l.w > 1);

			const double forward = dot(*dx, *w);
			EXPECT_LT(std::abs(forward - dot(*x, *dtw)), 1e-5 * std::abs(forward));
			const double lxy = dot(*lx, *y);
			EXPECT_LT(std::abs(lxy - dot(*x, *ly)), 1e-5 * std::abs(lxy));

			expectSame(*dx, *run(apply(d), *x, l.axes, "D on the CPU"), "D");
			expectSame(*dtw, *run(adjoint(d), *w, 1, "D^T on the CPU"), "D^T");
			expectSame(*lx, *run(apply(lap), *x, 1, "L on the CPU"), "L");
		}
	}

	TEST_F(DifferenceOperatorsGl, FusedUpdatesAndPartialSelectionsMatchTheCpuPath)
	{
		const Layout l{9, 7, 3, 3};
		auto x = randomSet(l, 1, 7);
		auto previous = randomSet(l, 3, 8);
		x->setSelection(Selection(std::vector<int>{0}));
		FiniteDifferences d(*x);
		// out - 2 D x reads the output: computed per frame through a private result.
		auto run = [&](const SharedImageSet& input, bool gpu) {
			auto out = gpu ? onGpu(*previous) : previous->clone();
			out->setSelection(Selection(std::vector<int>{0, 1}));
			const auto update = ImageMath::makePoly(ImageMath::SetLeaf(*out) - 2.0 * ImageMath::Variable(3));
			EXPECT_EQ(d.apply(input, *out, update.get()), Status::Success);
			return out;
		};
		auto gpu = run(*onGpu(*x), true);
		auto cpu = run(*x, false);
		EXPECT_TRUE(writtenOnGpu(*gpu));
		expectSame(*gpu, *cpu, "fused update");
		// Frame 1 is selected only in the output: 0 - 2 * 0 leaves the previous values.
		EXPECT_EQ(values(*gpu, 1), values(*previous, 1));
	}

	TEST_F(DifferenceOperatorsGl, InPlaceApplicationEqualsTheSeparateResult)
	{
		// The stencils read neighbours of the voxel they write: in place, they must not see results.
		for (const Layout& l : {Layout{6, 5, 4, 3}, Layout{17, 1, 1, 1}})
		{
			auto x = randomSet(l, 1, 77);
			LaplaceOperator lap(*x);
			FiniteDifferences d(*x);
			const std::vector<const LinearOperator*> operators{&lap, &d};
			for (const LinearOperator* op : operators)
			{
				if (op == &d && l.axes != 1)
					continue;
				auto separate = x->clone();
				ASSERT_EQ(op->apply(*x, *separate), Status::Success);
				for (bool gpu : {false, true})
				{
					SCOPED_TRACE(testing::Message() << (op == &d ? "D" : "L") << (gpu ? " on the GPU" : " on the CPU") << ", " << l.w << " wide");
					auto y = gpu ? onGpu(*x) : x->clone();
					ASSERT_EQ(op->apply(*y, *y), Status::Success);
					EXPECT_EQ(writtenOnGpu(*y), gpu);
					expectSame(*y, *separate, "in place");
				}
			}
		}
	}

	TEST_F(DifferenceOperatorsGl, TotalVariationOnTheGpuEqualsTheCpuPath)
	{
		auto x = TestSupport::makeSet<float>(1, 16, 12, 9, 1, [](int, int, int, int, int) { return 0.0; });
		fillRandom(*x, 21);
		auto xGpu = onGpu(*x);
		auto check = [&](const Functional& gpuTerm, const Functional& cpuTerm, const char* what) {
			SCOPED_TRACE(what);
			const float gpuValue = gpuTerm.eval(*xGpu), cpuValue = cpuTerm.eval(*x);
			EXPECT_NEAR(gpuValue, cpuValue, 1e-5 * std::abs(cpuValue));
			auto gGpu = x->clone(), gCpu = x->clone();
			ASSERT_EQ(gpuTerm.gradient(*xGpu, *gGpu), Status::Success);
			ASSERT_EQ(cpuTerm.gradient(*x, *gCpu), Status::Success);
			EXPECT_TRUE(writtenOnGpu(*gGpu));
			// Normalised differences are at most 1 each, so the gradient stays within a few units.
			expectSame(*gGpu, *gCpu, what);
		};
		check(IsotropicTV(*xGpu), IsotropicTV(*x), "isotropic");
		check(AnisotropicTV(*xGpu), AnisotropicTV(*x), "anisotropic");
	}

	TEST_F(DifferenceOperatorsGl, ZeroVolumeGivesZeroIsotropicValueAndGradientWithoutNaN)
	{
		// Every difference is 0, where the normalisation divides by sqrt(epsilon) alone.
		auto x = TestSupport::makeSet<float>(1, 8, 8, 8, 1, [](int, int, int, int, int) { return 0.0; });
		upload(*x);
		IsotropicTV tv(*x);
		EXPECT_EQ(tv.eval(*x), 0.0f);
		auto g = TestSupport::makeSet<float>(1, 8, 8, 8, 1, [](int, int, int, int, int) { return 9.0; });
		ASSERT_EQ(tv.gradient(*x, *g), Status::Success);
		EXPECT_TRUE(writtenOnGpu(*g));
		EXPECT_EQ(values(*g, 0), std::vector<float>(512, 0.0f));
	}
}
