// The least-squares term through the functional base, on a dense random matrix: values and
// gradients against Eigen's closed forms, a central-difference check, subsets, fused updates and
// failed forward passes.
#include "host/lib/DataComponent.h"
#include "operators/MatrixLinearOperator.h"
#include "solvers/L2Pow2.h"
#include "tests/operators/OperatorFixtures.h"

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	// The sets have one slice per image. The value is passed as a double but stored as float, so
	// tests that compare exactly use values a float holds without rounding.
	std::unique_ptr<SharedImageSet> constantSet(int frames, int w, int h, int channels, double value)
	{
		return TestSupport::makeSet<float>(frames, w, h, 1, channels, [value](int, int, int, int, int) { return value; });
	}

	/// x: 2 frames of 3 x 2 (12 elements); b: 3 frames of 2 x 1 (6 elements); M random 6 x 12.
	struct L2Problem
	{
		// The matrix has one column per element of x (2 * 3 * 2 = 12) and one row per element of b
		// (3 * 2 * 1 = 6). Changing a size in one place means changing it in all three.
		L2Problem()
			: x(constantSet(2, 3, 2, 1, 0.0))
			, b(constantSet(3, 2, 1, 1, 0.0))
			, matrix(Eigen::MatrixXf::Random(6, 12))
		{
			fillRandom(*x, 11);
			fillRandom(*b, 12);
		}
		// Each call makes a new operator because the functional takes ownership of it. x and b
		// stay owned here, so a problem is declared before the functional that points into it and
		// outlives it.
		std::unique_ptr<LinearOperator> op() const { return std::make_unique<MatrixLinearOperator>(*x, *b, matrix); }
		// The reference results are computed in double, which leaves the float rounding of the
		// tested code as the main error that the tolerances have to cover.
		Eigen::MatrixXd m() const { return matrix.cast<double>(); }

		std::unique_ptr<SharedImageSet> x;
		std::unique_ptr<SharedImageSet> b;
		Eigen::MatrixXf matrix;
	};

	TEST(L2Pow2, ValueIsHalfTheSquaredNormOfEveryFrameAndChannel)
	{
		struct Case
		{
			const char* name;
			int frames, channels;
			double value;
			// Empty means that no selection is set on x.
			std::vector<int> selected;
			double expected;
		};
		// 4 x 3 pixels per frame.
		const Case cases[] = {
		    {"zero residual", 1, 1, 0.0, {}, 0.0},
		    {"r = 2 over N pixels", 1, 1, 2.0, {}, 2.0 * 12},
		    {"three channels", 1, 3, 2.0, {}, 2.0 * 12 * 3},
		    {"frames outside the selection count", 3, 1, -1.0, {1}, 0.5 * 12 * 3},
		};
		// With r = 2 each pixel adds 0.5 * 4 = 2, so 12 pixels give 24 and three channels 72. In
		// the last case only frame 1 is selected, yet all three frames count: 0.5 * 12 * 3 = 18.
		for (const Case& c : cases)
		{
			auto x = constantSet(c.frames, 4, 3, c.channels, c.value);
			if (!c.selected.empty())
				x->setSelection(Selection(c.selected));
			// Without a residual the term is taken of x; with the identity residual and b = 0 of r = x.
			L2Pow2 direct(nullptr);
			L2Pow2 identity(nullptr, nullptr);
			EXPECT_EQ(direct.eval(*x), c.expected) << c.name;
			// Starts as a failure, so the check for Success below shows that eval really writes
			// the status.
			Status status = Status::Invalid;
			EXPECT_EQ(identity.eval(*x, &status), c.expected) << c.name;
			EXPECT_EQ(status, Status::Success) << c.name;
		}
	}

	TEST(L2Pow2, ValueGradientAndHessianMatchTheClosedForms)
	{
		L2Problem p;
		L2Pow2 f(p.op(), p.b.get());
		const Eigen::VectorXd x = flatten(*p.x);
		const Eigen::VectorXd r = p.m() * x - flatten(*p.b);
		EXPECT_NEAR(f.eval(*p.x), 0.5 * r.squaredNorm(), 1e-5 * r.squaredNorm());

		// The 7 is a marker: without an update expression the gradient must replace the old
		// content, so any part of it left over would break the comparison.
		auto g = constantSet(2, 3, 2, 1, 7.0);
		ASSERT_EQ(f.gradient(*p.x, *g), Status::Success);
		const Eigen::VectorXd expected = p.m().transpose() * r;
		EXPECT_LT((flatten(*g) - expected).norm(), 1e-5 * expected.norm());

		// Central differences of a quadratic are exact up to rounding.
		auto d = constantSet(2, 3, 2, 1, 0.0);
		fillRandom(*d, 13);
		// A quadratic has no truncation error, so the step can be fairly large. That helps,
		// because a smaller one would drown the difference of two float values in rounding.
		const double e = 1e-2;
		// Evaluates f at x + s d in a fresh set, so p.x itself stays unchanged for the later
		// checks.
		auto shifted = [&](double s) {
			auto y = constantSet(2, 3, 2, 1, 0.0);
			ImageMath::SetLeaf target(*y);
			target = ImageMath::SetLeaf(*p.x) + s * ImageMath::SetLeaf(*d);
			return f.eval(*y);
		};
		// For this quadratic f(x + e d) - f(x - e d) = 2 e <g, d>. The cast makes the subtraction
		// run in double; the values themselves carry float rounding, which the division by 0.02
		// enlarges, hence the looser 1e-3 below.
		const double difference = (static_cast<double>(shifted(e)) - shifted(-e)) / (2 * e);
		const double directional = dot(*g, *d);
		EXPECT_LT(std::abs(difference - directional), 1e-3 * std::abs(directional));

		// The Hessian of the term is M^T M, whatever x and b are, so it is checked by applying it
		// to the random direction d.
		auto h = f.hessian(*p.x);
		ASSERT_TRUE(h);
		auto hd = constantSet(2, 3, 2, 1, 0.0);
		ASSERT_EQ(h->apply(*d, *hd), Status::Success);
		const Eigen::VectorXd mtmd = p.m().transpose() * (p.m() * flatten(*d));
		EXPECT_LT((flatten(*hd) - mtmd).norm(), 1e-5 * mtmd.norm());
	}

	TEST(L2Pow2, SubsetGradientUsesOnlyTheSubsetFramesAndFusesTheUpdate)
	{
		L2Problem p;
		L2Pow2 f(p.op(), p.b.get());
		const Eigen::VectorXd x = flatten(*p.x);
		Eigen::VectorXd r = p.m() * x - flatten(*p.b);
		// Each projection frame holds two elements, so frame i starts at element 2 i. Zeroing its
		// residual removes its share from M^T r, which is what leaving it out of the subset must
		// do.
		r.segment(2, 2).setZero(); // projection frame 1 is outside the subset

		auto out = constantSet(2, 3, 2, 1, 1.0);
		// Variable(1) stands for the computed gradient, so the call performs out <- out - 0.5 g in
		// one go. As out starts at 1, the expected result is 1 - 0.5 M^T r.
		const auto update = ImageMath::makePoly(ImageMath::SetLeaf(*out) - 0.5 * ImageMath::Variable(1));
		const Selection subset(std::vector<int>{0, 2});
		ASSERT_EQ(f.gradient(*p.x, *out, &subset, update.get()), Status::Success);
		const Eigen::VectorXd expected = Eigen::VectorXd::Ones(12) - 0.5 * p.m().transpose() * r;
		EXPECT_LT((flatten(*out) - expected).norm(), 1e-5 * expected.norm());

		// A second subset of the same size re-points the cached images; the value then uses every frame.
		Eigen::VectorXd r1 = p.m() * x - flatten(*p.b);
		r1.segment(4, 2).setZero();
		const Selection other(std::vector<int>{0, 1});
		auto g = constantSet(2, 3, 2, 1, 0.0);
		ASSERT_EQ(f.gradient(*p.x, *g, &other), Status::Success);
		const Eigen::VectorXd expected1 = p.m().transpose() * r1;
		EXPECT_LT((flatten(*g) - expected1).norm(), 1e-5 * expected1.norm());
		const Eigen::VectorXd full = p.m() * x - flatten(*p.b);
		// No subset is passed here, so the value must include frame 2 again, which the previous
		// gradient call left out.
		EXPECT_NEAR(f.eval(*p.x), 0.5 * full.squaredNorm(), 1e-5 * full.squaredNorm());
	}

	TEST(L2Pow2, ResidualWithoutOperatorSubtractsASingleFrameFromEveryFrame)
	{
		// Frame 0 is {1, 2} and frame 1 is {3, 4}. Subtracting the single frame of ones from both
		// gives {0, 1} and {2, 3}.
		auto x = TestSupport::makeSet<float>(2, 2, 1, 1, 1, [](int i, int px, int, int, int) { return 1 + px + 2 * i; });
		auto b = constantSet(1, 2, 1, 1, 1.0);
		LinearResidual residual(nullptr, b.get());
		auto r = constantSet(2, 2, 1, 1, 9.0);
		ASSERT_EQ(residual.eval(*x, *r), Status::Success);
		EXPECT_EQ(values(*r, 0), (std::vector<float>{0, 1}));
		EXPECT_EQ(values(*r, 1), (std::vector<float>{2, 3}));

		// With no operator the gradient is the residual itself, and the value is 0.5 * 14 = 7.
		L2Pow2 f(nullptr, b.get());
		auto g = constantSet(2, 2, 1, 1, 9.0);
		ASSERT_EQ(f.gradient(*x, *g), Status::Success);
		EXPECT_EQ(values(*g, 1), (std::vector<float>{2, 3}));
		EXPECT_EQ(f.eval(*x), 0.5f * (0 + 1 + 4 + 9));
	}

	// Measurements as a detector writes them: 16-bit counts, up to the full scale.
	TEST(L2Pow2, ResidualReadsMeasurementsOfEveryPixelTypeAsTheirValues)
	{
		auto x = TestSupport::makeSet<float>(2, 2, 1, 1, 1, [](int i, int px, int, int, int) { return 0.5f + px + 2 * i; });
		// Frame 1 holds 65535 and 65534, which would come out as -1 and -2 if the counts were read
		// as signed 16-bit numbers.
		auto counts = TestSupport::makeSet<std::uint16_t>(2, 2, 1, 1, 1, [](int i, int px, int, int, int) { return std::uint16_t(i == 0 ? 1000 + px : 65535 - px); });
		LinearResidual residual(nullptr, counts.get());
		auto r = constantSet(2, 2, 1, 1, 9.0);
		ASSERT_EQ(residual.eval(*x, *r), Status::Success);
		EXPECT_EQ(values(*r, 0), (std::vector<float>{0.5f - 1000, 1.5f - 1001}));
		EXPECT_EQ(values(*r, 1), (std::vector<float>{2.5f - 65535, 3.5f - 65534}));
	}

	TEST(L2Pow2, WithoutResidualASubsetAppliesToTheOutputForTheCallOnly)
	{
		auto x = TestSupport::makeSet<float>(2, 2, 1, 1, 1, [](int i, int px, int, int, int) { return 1 + px + 2 * i; });
		L2Pow2 f(nullptr);
		const Selection subset(std::vector<int>{1});
		for (bool fused : {false, true})
		{
			SCOPED_TRACE(fused ? "update reading the output" : "overwrite");
			auto out = constantSet(2, 2, 1, 1, 10.0);
			// The output's own selection names frame 0 and the subset frame 1, so the result shows
			// which one governs the call: frame 0 must keep its 10.
			out->setSelection(Selection(std::vector<int>{0}));
			const auto update = ImageMath::makePoly(ImageMath::SetLeaf(*out) - 2.0 * ImageMath::Variable(1));
			ASSERT_EQ(f.gradient(*x, *out, &subset, fused ? update.get() : nullptr), Status::Success);
			EXPECT_EQ(values(*out, 0), std::vector<float>(2, 10.0f));
			// Frame 1 of x is {3, 4}. Overwriting yields just that; the update yields 10 - 2 * 3 =
			// 4 and 10 - 2 * 4 = 2.
			EXPECT_EQ(values(*out, 1), fused ? (std::vector<float>{4, 2}) : (std::vector<float>{3, 4}));
			// The subset must not stick to the output, whose earlier selection is back after the
			// call.
			EXPECT_EQ(out->selection().indices(2), std::vector<int>{0});
		}
	}

	/// A frame's gain, read by GainOperator from the output frame it writes.
	class Gain : public DataComponent<Gain>
	{
	public:
		explicit Gain(double value = 0)
			: value(value)
		{
		}
		std::string id() const override { return "Gain"; }
		double value;
	};

	/// Output frame i = gain of output frame i times input frame 0: stands for a projector that
	/// takes its geometry from the components of the frames it writes.
	class GainOperator : public LinearOperatorEvalInputExpr<true>
	{
	public:
		GainOperator(const SharedImageSet& domain, const SharedImageSet& range)
			: LinearOperatorEvalInputExpr<true>(&domain, &range)
		{
		}
		using LinearOperatorEvalInputExpr<true>::apply;
		using LinearOperatorEvalInputExpr<true>::applyAdjoint;
		// Looks the gain up anew at each call, and a frame without one gives zeros. The update
		// expression is ignored and the output overwritten. The using declarations are needed
		// because an override hides the base's other overloads of the same name.
		Status apply(const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* = nullptr) const override
		{
			for (int i = 0; i < out.size(); ++i)
			{
				const Gain* gain = out.elementwiseComponents(i).get<Gain>();
				const auto x = values(const_cast<SharedImageSet&>(in), 0);
				auto& y = TestSupport::typed<float>(out, i);
				for (size_t k = 0; k < x.size(); ++k)
					y[static_cast<std::int64_t>(k)] = static_cast<float>((gain ? gain->value : 0.0) * x[k]);
				out.get(i)->setDirtyMem();
			}
			return Status::Success;
		}
		// Evaluating the functional needs just the forward pass, so the adjoint reports a failure.
		Status applyAdjoint(const SharedImageSet&, SharedImageSet&, const ImageMath::ExprBase* = nullptr) const override { return Status::Invalid; }
		std::unique_ptr<LinearOperator> clone() const override { return std::make_unique<GainOperator>(domainRef(), rangeRef()); }
	};

	TEST(L2Pow2, ComponentChangesOfBReachTheNextResidual)
	{
		auto x = constantSet(1, 2, 2, 1, 1.0);
		auto b = constantSet(1, 2, 2, 1, 0.0);
		// The gain is attached to b, but the operator looks for it on the frames it writes. The
		// result is therefore non-zero only if the functional carries b's components over to its
		// residual images.
		b->mutableComponents(0).add(std::make_unique<Gain>(2.0));
		L2Pow2 f(std::make_unique<GainOperator>(*x, *b), b.get());
		EXPECT_EQ(f.eval(*x), 0.5f * 4 * 4);
		// Only the component changes, no pixel does. The residual goes from 2 to 3 on four pixels,
		// so the value must go from 8 to 18; components copied once at the first call would leave
		// it at 8.
		b->mutableComponents(0).get<Gain>()->value = 3.0;
		EXPECT_EQ(f.eval(*x), 0.5f * 9 * 4);
	}

	TEST(L2Pow2, FailedForwardPassIsAFailureNotACost)
	{
		L2Problem p;
		// Too few rows for the range: the operator refuses to apply.
		const Eigen::MatrixXf small = Eigen::MatrixXf::Random(3, 12);
		L2Pow2 f(std::make_unique<MatrixLinearOperator>(*p.x, *p.b, small), p.b.get());
		// Starts as Success, so the check below shows that eval reports the failure. NaN keeps the
		// failed value from passing for a low cost, since comparisons such as less-than with NaN
		// are false.
		Status status = Status::Success;
		EXPECT_TRUE(std::isnan(f.eval(*p.x, &status)));
		EXPECT_EQ(status, Status::Invalid);
		auto g = constantSet(2, 3, 2, 1, 7.0);
		EXPECT_EQ(f.gradient(*p.x, *g), Status::Invalid);
		// The output must still hold its marker: a failed forward pass writes nothing into frame
		// 0.
		EXPECT_EQ(values(*g, 0), std::vector<float>(6, 7.0f));
	}
}
