// The weighted least-squares term with weights exp(-b): the closed value on constant sets, and on a
// dense random matrix the gradient (whole and on a subset) and Hessian against Eigen's closed forms
// and a central difference.
#include "operators/MatrixLinearOperator.h"
#include "solvers/WeightedL2Pow2.h"
#include "tests/operators/OperatorFixtures.h"

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	std::unique_ptr<SharedImageSet> constantSet(int frames, int w, int h, double value)
	{
		return TestSupport::makeSet<float>(frames, w, h, 1, 1, [value](int, int, int, int, int) { return value; });
	}

	TEST(WeightedL2Pow2, ValueWeighsEachPixelByExpMinusB)
	{
		struct Case
		{
			const char* name;
			int frames, bFrames;
			double residual, b, expected;
		};
		// 4 x 3 pixels per frame; without an operator r = x - b.
		const double ln2 = std::log(2.0);
		const Case cases[] = {
		    {"r = 2, w = 1/2 over N pixels gives N", 1, 1, 2.0, ln2, 12.0},
		    {"b = 0 is the unweighted term", 2, 2, -1.0, 0.0, 0.5 * 24},
		    {"one weights frame serves every frame", 3, 1, 2.0, ln2, 36.0},
		    {"zero residual", 1, 1, 0.0, 3.0, 0.0},
		};
		for (const Case& c : cases)
		{
			auto b = constantSet(c.bFrames, 4, 3, c.b);
			auto x = constantSet(c.frames, 4, 3, c.residual + c.b);
			WeightedL2Pow2<ExpMinusSetExpr> f(nullptr, b.get(), expMinus(*b));
			EXPECT_NEAR(f.eval(*x), c.expected, 1e-5 * (1 + c.expected)) << c.name;
		}
	}

	TEST(WeightedL2Pow2, GradientAndHessianMatchTheClosedFormsAndCentralDifferences)
	{
		// x: 2 frames of 3 x 2; b: 3 frames of 2 x 1; M random 6 x 12.
		auto x = constantSet(2, 3, 2, 0.0);
		auto b = constantSet(3, 2, 1, 0.0);
		fillRandom(*x, 21);
		fillRandom(*b, 22);
		const Eigen::MatrixXf matrix = Eigen::MatrixXf::Random(6, 12);
		const Eigen::MatrixXd m = matrix.cast<double>();
		WeightedL2Pow2<ExpMinusSetExpr> f(std::make_unique<MatrixLinearOperator>(*x, *b, matrix), b.get(), expMinus(*b));

		const Eigen::VectorXd w = (-flatten(*b)).array().exp();
		const Eigen::VectorXd r = m * flatten(*x) - flatten(*b);
		const double value = 0.5 * (w.array() * r.array().square()).sum();
		EXPECT_NEAR(f.eval(*x), value, 1e-5 * value);

		auto g = constantSet(2, 3, 2, 7.0);
		ASSERT_EQ(f.gradient(*x, *g), Status::Success);
		const Eigen::VectorXd expected = m.transpose() * (w.array() * r.array()).matrix();
		EXPECT_LT((flatten(*g) - expected).norm(), 1e-5 * expected.norm());

		auto d = constantSet(2, 3, 2, 0.0);
		fillRandom(*d, 23);
		const double e = 1e-2;
		auto shifted = [&](double s) {
			auto y = constantSet(2, 3, 2, 0.0);
			ImageMath::SetLeaf target(*y);
			target = ImageMath::SetLeaf(*x) + s * ImageMath::SetLeaf(*d);
			return static_cast<double>(f.eval(*y));
		};
		const double difference = (shifted(e) - shifted(-e)) / (2 * e);
		const double directional = dot(*g, *d);
		EXPECT_LT(std::abs(difference - directional), 1e-3 * std::abs(directional));

		auto h = f.hessian(*x);
		ASSERT_TRUE(h);
		auto hd = constantSet(2, 3, 2, 0.0);
		ASSERT_EQ(h->apply(*d, *hd), Status::Success);
		const Eigen::VectorXd mtwmd = m.transpose() * (w.array() * (m * flatten(*d)).array()).matrix();
		EXPECT_LT((flatten(*hd) - mtwmd).norm(), 1e-5 * mtwmd.norm());
	}

	TEST(WeightedL2Pow2, SubsetGradientWeighsEachFrameWithItsOwnWeights)
	{
		auto x = constantSet(2, 3, 2, 0.0);
		auto b = constantSet(3, 2, 1, 0.0);
		fillRandom(*x, 41);
		fillRandom(*b, 42);
		const Eigen::MatrixXf matrix = Eigen::MatrixXf::Random(6, 12);
		const Eigen::MatrixXd m = matrix.cast<double>();
		WeightedL2Pow2<ExpMinusSetExpr> f(std::make_unique<MatrixLinearOperator>(*x, *b, matrix), b.get(), expMinus(*b));

		const Eigen::VectorXd w = (-flatten(*b)).array().exp();
		Eigen::VectorXd wr = w.array() * (m * flatten(*x) - flatten(*b)).array();
		wr.segment(0, 2).setZero(); // projection frame 0 is outside the subset
		const Selection subset(std::vector<int>{1, 2});
		auto g = constantSet(2, 3, 2, 0.0);
		ASSERT_EQ(f.gradient(*x, *g, &subset), Status::Success);
		const Eigen::VectorXd expected = m.transpose() * wr;
		EXPECT_LT((flatten(*g) - expected).norm(), 1e-5 * expected.norm());
	}
}
