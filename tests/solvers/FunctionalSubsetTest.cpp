// Subset gradients of the least-squares terms: a partition of the projection frames sums to the
// full gradient, and the cached residual keeps its images while the subset size stays the same and
// is rebuilt with one image per frame for the value.
#include "operators/MatrixLinearOperator.h"
#include "solvers/L2Pow2.h"
#include "solvers/WeightedL2Pow2.h"
#include "tests/operators/OperatorFixtures.h"

#include <set>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	/// The dense operator, remembering the distinct images of the frames each forward pass writes.
	class RecordingMatrix : public MatrixLinearOperator
	{
	public:
		using MatrixLinearOperator::MatrixLinearOperator;
		using MatrixLinearOperator::apply;
		Status apply(const SharedImageSet& input, SharedImageSet& output, const ImageMath::ExprBase* update = nullptr) const override
		{
			std::set<const SharedImage*> images;
			for (int i : output.selection().indices(output.size(), 2))
				images.insert(output.get(i));
			written->push_back(images);
			return MatrixLinearOperator::apply(input, output, update);
		}
		std::shared_ptr<std::vector<std::set<const SharedImage*>>> written = std::make_shared<std::vector<std::set<const SharedImage*>>>();
	};

	struct DenseTerm
	{
		std::unique_ptr<SharedImageSet> x = TestSupport::makeSet<float>(2, 3, 2, 1, 1, [](int, int, int, int, int) { return 0.0; });
		std::unique_ptr<SharedImageSet> b = TestSupport::makeSet<float>(4, 2, 1, 1, 1, [](int, int, int, int, int) { return 0.0; });
		Eigen::MatrixXf matrix = Eigen::MatrixXf::Random(8, 12);
		DenseTerm()
		{
			fillRandom(*x, 61);
			fillRandom(*b, 62);
		}
		std::unique_ptr<RecordingMatrix> op() const { return std::make_unique<RecordingMatrix>(*x, *b, matrix); }
	};

	std::unique_ptr<SharedImageSet> subsetGradient(const Functional& f, const SharedImageSet& x, const Selection* subset)
	{
		auto g = x.clone();
		EXPECT_EQ(f.gradient(x, *g, subset), Status::Success);
		return g;
	}

	TEST(FunctionalSubsets, PartitionOfTheFramesSumsToTheFullGradient)
	{
		DenseTerm s;
		L2Pow2 plain(s.op(), s.b.get());
		WeightedL2Pow2<ExpMinusSetExpr> weighted(s.op(), s.b.get(), expMinus(*s.b));
		for (const Functional* f : {static_cast<const Functional*>(&plain), static_cast<const Functional*>(&weighted)})
		{
			SCOPED_TRACE(f == &plain ? "L2Pow2" : "WeightedL2Pow2");
			const Eigen::VectorXd full = flatten(*subsetGradient(*f, *s.x, nullptr));
			Eigen::VectorXd sum = Eigen::VectorXd::Zero(full.size());
			// Uneven, interleaved parts, as the ordered-subset loops make them.
			for (const Selection& part : {Selection({0, 3}), Selection({1}), Selection({2})})
				sum += flatten(*subsetGradient(*f, *s.x, &part));
			EXPECT_LT((sum - full).norm(), 1e-5 * full.norm());
		}
	}

	TEST(FunctionalSubsets, ResidualImagesAreKeptWhileTheSubsetSizeStaysTheSame)
	{
		DenseTerm s;
		auto op = s.op();
		const auto written = op->written;
		L2Pow2 f(std::move(op), s.b.get());
		const Selection first({0, 2}), second({1, 3}), single({3});
		subsetGradient(f, *s.x, &first);
		subsetGradient(f, *s.x, &second);
		ASSERT_EQ(written->size(), 2u);
		EXPECT_EQ((*written)[0].size(), 2u);
		EXPECT_EQ((*written)[1], (*written)[0]);

		// The value needs every frame: one image each, so the subset images cannot serve.
		const Eigen::VectorXd r = s.matrix.cast<double>() * flatten(*s.x) - flatten(*s.b);
		EXPECT_NEAR(f.eval(*s.x), 0.5 * r.squaredNorm(), 1e-5 * r.squaredNorm());
		ASSERT_EQ(written->size(), 3u);
		EXPECT_EQ((*written)[2].size(), 4u);

		// Another size rebuilds again, and the gradient still sees only its frame.
		const Eigen::VectorXd g = flatten(*subsetGradient(f, *s.x, &single));
		EXPECT_EQ((*written)[3].size(), 1u);
		Eigen::VectorXd r3 = Eigen::VectorXd::Zero(r.size());
		r3.segment(6, 2) = r.segment(6, 2);
		const Eigen::VectorXd expected = s.matrix.cast<double>().transpose() * r3;
		EXPECT_LT((g - expected).norm(), 1e-5 * expected.norm());
	}
}
