// Sums, compositions and scalings: results, the intermediate set, fused updates and failures.
#include "host/core/LogCapture.h"
#include "operators/DiagonalOperator.h"
#include "operators/LinearOperatorTreeNode.h"
#include "operators/MatrixLinearOperator.h"
#include "tests/operators/OperatorFixtures.h"

#include <stdexcept>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	// Checks operator trees against results computed element by element from their separate
	// operands. The shared sets supply an input, an output with known old values and two
	// convolutions, and the helpers apply an operator, combine vectors and compare them. The tests
	// then cover empty operands, scalings, updates of a sum, failures and a range with more
	// channels than the domain. Operators refer to the sets they were built from, so the sets must
	// outlive them.
	struct Sets
	{
		std::unique_ptr<SharedImageSet> x = TestSupport::makeSet<float>(2, 6, 2, 1, 1, [](int i, int px, int py, int, int) { return i + px - 2.0 * py; });
		std::unique_ptr<SharedImageSet> out = TestSupport::makeSet<float>(2, 6, 2, 1, 1, [](int, int px, int, int, int) { return 10.0 + px; });

		// The centre tap is index 1, so y(x) = in(x-1) - 2 in(x) + 0.5 in(x+1). In frame 1, row 0,
		// x = 2 the inputs 2, 3, 4 give 2 - 6 + 2 = -2. The kernel is asymmetric, so forward and
		// adjoint results differ.
		std::unique_ptr<LinearOperator> a() const { return std::make_unique<ConvolutionX>(*x, std::vector<float>{1.0f, -2.0f, 0.5f}); }
		// With two taps the centre is again index 1: the same element gives 0.25 * 2 + 3 * 3 =
		// 9.5.
		std::unique_ptr<LinearOperator> b() const { return std::make_unique<ConvolutionX>(*x, std::vector<float>{0.25f, 3.0f}); }

		/// The operator applied to x, frame i.
		std::vector<float> applied(const LinearOperator& op, int i, bool adjointDirection = false) const
		{
			auto result = op.createRangeSis();
			// The same x serves both directions because domain and range have the same layout in
			// the tests that use this helper.
			adjointDirection ? op.applyAdjoint(*x, *result) : op.apply(*x, *result);
			return values(*result, i);
		}
	};

	std::vector<float> combine(const std::vector<float>& u, const std::vector<float>& v, float su, float sv)
	{
		std::vector<float> r(u.size());
		for (size_t k = 0; k < u.size(); ++k)
			r[k] = su * u[k] + sv * v[k];
		return r;
	}

	// A failed size check leaves only this helper; the calling test goes on.
	void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, const char* what)
	{
		ASSERT_EQ(actual.size(), expected.size()) << what;
		for (size_t k = 0; k < actual.size(); ++k)
			EXPECT_NEAR(actual[k], expected[k], 1e-4f) << what << " element " << k;
	}

	TEST(OperatorTree, EmptyOperandsStandForTheIdentity)
	{
		Sets s;
		auto a = s.a();
		const LinearOperator* raw = a.get();
		// Multiplying by an empty operand hands back the very same operator, not a wrapper around
		// it.
		EXPECT_EQ((std::move(a) * nullptr).get(), raw);
		EXPECT_EQ((nullptr * s.b())->clone() != nullptr, true);
		const auto ax = s.applied(*s.a(), 1);
		const auto x = values(*s.x, 1);
		// In a sum the empty operand adds the input itself: the element worked out for a() becomes
		// -2 + 3 = 1.
		expectNear(s.applied(*(s.a() + nullptr), 1), combine(ax, x, 1, 1), "A + I");
		expectNear(s.applied(*(nullptr + s.a()), 1), combine(x, ax, 1, 1), "I + A");
		EXPECT_THROW((std::unique_ptr<LinearOperator>() + std::unique_ptr<LinearOperator>()), std::invalid_argument);
		EXPECT_THROW((std::unique_ptr<LinearOperator>() * 2.0f), std::invalid_argument);
	}

	TEST(OperatorTree, ScalingsAndTheIntermediate)
	{
		Sets s;
		auto left = 2.0f * s.a();
		auto right = s.a() * 2.0f;
		const auto& l = dynamic_cast<const LinearOperatorTreeNode&>(*left);
		const auto& r = dynamic_cast<const LinearOperatorTreeNode&>(*right);
		const auto twice = combine(s.applied(*s.a(), 1), s.applied(*s.a(), 1), 1, 1);
		expectNear(s.applied(*left, 1), twice, "2 A");
		expectNear(s.applied(*right, 1), twice, "A 2");
		// Both nodes have only run forward so far. An adjoint call before these checks could
		// change which intermediate exists.
		EXPECT_EQ(l.intermediate(), nullptr) << "s * A scales A's result in place";
		EXPECT_NE(r.intermediate(), nullptr) << "A * s scales the input first";

		// The adjoint mirrors it: (2 A)^T = A^T 2 needs the intermediate, (A 2)^T scales in place.
		auto left2 = 2.0f * s.a();
		// Fresh nodes, so that an intermediate left by the forward runs cannot affect the adjoint
		// checks.
		auto right2 = s.a() * 2.0f;
		const auto twiceAdjoint = combine(s.applied(*s.a(), 0, true), s.applied(*s.a(), 0, true), 1, 1);
		expectNear(s.applied(*left2, 0, true), twiceAdjoint, "(2 A)^T");
		expectNear(s.applied(*right2, 0, true), twiceAdjoint, "(A 2)^T");
		EXPECT_NE(dynamic_cast<const LinearOperatorTreeNode&>(*left2).intermediate(), nullptr);
		EXPECT_EQ(dynamic_cast<const LinearOperatorTreeNode&>(*right2).intermediate(), nullptr);

		auto copy = right->clone();
		// The source holds an intermediate by now, and the clone must start without it. This has
		// to be checked before the clone is applied.
		EXPECT_EQ(dynamic_cast<const LinearOperatorTreeNode&>(*copy).intermediate(), nullptr);
		expectNear(s.applied(*copy, 0), s.applied(*right, 0), "clone");
	}

	TEST(OperatorTree, SumFusesTheUpdate)
	{
		Sets s;
		ImageMath::SetLeaf o(*s.out);
		ImageMath::Variable v(1);
		// Taken before the loop, because every case overwrites s.out.
		const auto old = values(*s.out, 1);
		const auto sum = combine(s.applied(*s.a(), 1), s.applied(*s.b(), 1), 1, 1);
		struct Case
		{
			const char* name;
			std::unique_ptr<ImageMath::ExprBase> update;
			std::vector<float> expected;
			bool temporary;
		};
		std::vector<float> product(old.size());
		// The update must see the whole sum. With old value 12 and operand results -2 and 9.5 the
		// product is 12 * 7.5 = 90, whereas multiplying once per operand would give -228.
		for (size_t k = 0; k < old.size(); ++k)
			product[k] = old[k] * sum[k];
		// For that same element the first two cases expect 12 + 0.5 * 7.5 = 15.75 and 2 * 7.5 =
		// 15, both without a temporary.
		Case cases[] = {
		    {"out + 0.5 v", ImageMath::makePoly(o + 0.5 * v), combine(old, sum, 1, 0.5f), false},
		    {"2 v", ImageMath::makePoly(2.0 * v), combine(sum, sum, 1, 1), false},
		    {"out v", ImageMath::makePoly(o * v), product, true},
		};
		for (Case& c : cases)
		{
			// The updates read s.out: start every case from its old values.
			auto fresh = TestSupport::makeSet<float>(2, 6, 2, 1, 1, [](int, int px, int, int, int) { return 10.0 + px; });
			// Writes through the leaf into s.out, the set that the update expressions refer to.
			o.assign(ImageMath::SetLeaf(*fresh));
			Log::Capture capture(Log::Trace);
			auto node = s.a() + s.b();
			EXPECT_EQ(node->apply(*s.x, *s.out, c.update.get()), Status::Success) << c.name;
			expectNear(values(*s.out, 1), c.expected, c.name);
			EXPECT_EQ(capture.count("Creating temp output."), c.temporary ? 1u : 0u) << c.name;
		}
	}

	TEST(OperatorTree, FailuresAndModes)
	{
		Sets s;
		const auto before = values(*s.out, 0);
		auto inner = std::make_unique<StatusOperator>(*s.x, Status::Cancelled);
		auto outer = std::make_unique<StatusOperator>(*s.x, Status::Success);
		const StatusOperator* innerRaw = inner.get();
		const StatusOperator* outerRaw = outer.get();
		auto product = std::move(outer) * std::move(inner);
		// The right operand runs first; its Cancelled status is returned and the left operand is
		// not called.
		EXPECT_EQ(product->apply(*s.x, *s.out), Status::Cancelled);
		EXPECT_EQ(innerRaw->calls, 1);
		EXPECT_EQ(outerRaw->calls, 0);

		// The value 7 matches no composition mode, so both directions must report Invalid and
		// leave the output as it was.
		LinearOperatorTreeNode bad(s.a(), s.b(), static_cast<LinearOperatorTreeNode::CompositionMode>(7));
		EXPECT_EQ(bad.apply(*s.x, *s.out), Status::Invalid);
		EXPECT_EQ(bad.applyAdjoint(*s.x, *s.out), Status::Invalid);
		EXPECT_EQ(values(*s.out, 0), before);

		auto other = TestSupport::makeSet<float>(3, 4, 1, 1, 1, [](int, int, int, int, int) { return 0.0; });
		// The product takes its domain from the right operand and its range from the left. The two
		// sets differ in shape, so only the references and the created range set are checked, and
		// nothing is applied.
		auto composed = std::make_unique<ConvolutionX>(*other, std::vector<float>{1.0f}) * s.a();
		EXPECT_EQ(&composed->domainRef(), s.x.get());
		EXPECT_EQ(&composed->rangeRef(), other.get());
		EXPECT_EQ(composed->createRangeSis()->size(), 3);
	}

	TEST(OperatorTree, SumGathersResultsWithTheRangeChannels)
	{
		// One-channel domain, two-channel range: the temporary of out * v holds two channels.
		auto x = TestSupport::makeSet<float>(1, 2, 1, 1, 1, [](int, int px, int, int, int) { return px + 1.0; });
		auto out = TestSupport::makeSet<float>(1, 2, 1, 1, 2, [](int, int px, int, int, int c) { return 2.0 + px + c; });
		// Four rows for two pixels of two channels, two columns for the two input pixels.
		Eigen::MatrixXf ma(4, 2), mb(4, 2);
		ma << 1, 0, 0, 1, 2, 0, 0, 2;
		mb << 0, 1, 1, 0, 1, 1, -1, 0;
		// The vector repeats the pixel values of x. The sum is (3, 3, 5, 3), and with old values
		// (2, 3, 3, 4) the output becomes (6, 9, 15, 12).
		const Eigen::VectorXf sum = (ma + mb) * Eigen::Vector2f(1, 2);
		const auto old = values(*out, 0);
		ImageMath::SetLeaf o(*out);
		auto update = ImageMath::makePoly(o * ImageMath::Variable(2));
		auto node = std::make_unique<MatrixLinearOperator>(*x, *out, ma) + std::make_unique<MatrixLinearOperator>(*x, *out, mb);
		EXPECT_EQ(node->apply(*x, *out, update.get()), Status::Success);
		for (int k = 0; k < 4; ++k)
			EXPECT_FLOAT_EQ(values(*out, 0)[static_cast<size_t>(k)], old[static_cast<size_t>(k)] * sum[k]) << k;
	}
}
