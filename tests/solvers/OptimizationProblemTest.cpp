// Optimisation problems on a dense random operator: value, gradient (with fused updates) and
// Hessian against Eigen's closed forms, enabled and disabled terms, views, the configuration
// blocks, the classification used by the solvers' predicates and the problem factory.
#include "frame/CTFactories.h"
#include "host/core/Properties.h"
#include "operators/MatrixLinearOperator.h"
#include "solvers/IsotropicTV.h"
#include "solvers/L2Pow2.h"
#include "solvers/LeastSquaresProblems.h"
#include "tests/operators/OperatorFixtures.h"

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	/// x: one volume of 3 x 2 x 2 (12 voxels); b: 3 frames of 2 x 1 (6 elements); M random 6 x 12.
	struct DenseSetup
	{
		// The matrix size follows from the sets: 3 * 2 * 2 = 12 voxels make the columns, and three
		// frames of two pixels the 6 rows.
		DenseSetup()
			: x(TestSupport::makeSet<float>(1, 3, 2, 2, 1, [](int, int, int, int, int) { return 0.0; }))
			, b(TestSupport::makeSet<float>(3, 2, 1, 1, 1, [](int, int, int, int, int) { return 0.0; }))
			, matrix(Eigen::MatrixXf::Random(6, 12))
		{
			fillRandom(*x, 21);
			fillRandom(*b, 22);
		}
		// Problems and functionals take ownership of the operator they get, so each one needs its
		// own. x and b stay owned by the setup, which must outlive them.
		std::unique_ptr<LinearOperator> op() const { return std::make_unique<MatrixLinearOperator>(*x, *b, matrix); }
		Eigen::MatrixXd m() const { return matrix.cast<double>(); }
		// Computed from the current x and b at each call and in double, so it can serve as the
		// reference after a problem has run.
		Eigen::VectorXd residual() const { return m() * flatten(*x) - flatten(*b); }

		std::unique_ptr<SharedImageSet> x;
		std::unique_ptr<SharedImageSet> b;
		Eigen::MatrixXf matrix;
	};

	/// 1/2 |x|^2 of the volume itself: gradient x, Hessian the identity.
	std::unique_ptr<Functional> halfSquaredNorm() { return std::make_unique<L2Pow2>(std::unique_ptr<LinearResidual>()); }

	/// A term whose gradient fails.
	class FailingTerm : public Functional
	{
	public:
		FailingTerm()
			: Functional(std::unique_ptr<LinearResidual>(), false)
		{
		}

	protected:
		// The value succeeds, so a problem holding this term fails through the gradient alone.
		float evalImpl(const SharedImageSet&) const override { return 0.0f; }
		Status gradientImpl(const SharedImageSet&, SharedImageSet&) const override { return Status::Failed; }
		std::unique_ptr<LinearOperator> hessianImpl(const SharedImageSet&) const override { return nullptr; }
	};

	// Writes into a separate set, so x is not changed. The status is checked with EXPECT because
	// the fatal ASSERT macros return without a value and so cannot be used in a function that
	// returns one.
	Eigen::VectorXd gradientOf(const OptimizationProblem& problem, SharedImageSet& x)
	{
		auto g = x.clone();
		EXPECT_EQ(problem.gradient(x, *g), Status::Success);
		return flatten(*g);
	}

	Eigen::VectorXd hessianTimes(const OptimizationProblem& problem, SharedImageSet& v)
	{
		auto h = problem.hessian();
		auto out = v.clone();
		EXPECT_TRUE(h);
		// EXPECT_TRUE does not stop the function, so this guard keeps a missing Hessian from being
		// dereferenced.
		if (h)
		{
			EXPECT_EQ(h->apply(v, *out), Status::Success);
		}
		return flatten(*out);
	}

	// The tolerance is relative for large vectors and absolute for small ones: a norm of 20 allows
	// 2e-4, a norm of 0 still 1e-5. A failed size check leaves this helper but not the calling
	// test.
	void expectClose(const Eigen::VectorXd& got, const Eigen::VectorXd& expected, const char* what)
	{
		ASSERT_EQ(got.size(), expected.size()) << what;
		EXPECT_LT((got - expected).norm(), 1e-5 * std::max(1.0, expected.norm())) << what;
	}

	TEST(OptimizationProblem, LeastSquaresIsTheDataTermAlone)
	{
		DenseSetup s;
		LeastSquaresProblem problem(*s.x, s.op(), *s.b);
		EXPECT_TRUE(problem.regTerms().empty());
		const Eigen::VectorXd r = s.residual();
		EXPECT_NEAR(problem.eval(), 0.5 * r.squaredNorm(), 1e-5 * r.squaredNorm());
		expectClose(gradientOf(problem, *s.x), s.m().transpose() * r, "gradient");
		auto v = s.x->clone();
		fillRandom(*v, 23);
		// The linear part from b drops out of the second derivative, so neither x nor b appears in
		// the expected product.
		expectClose(hessianTimes(problem, *v), s.m().transpose() * s.m() * flatten(*v), "Hessian");
	}

	TEST(OptimizationProblem, OnlyEnabledTermsCountWithTheirCurrentWeights)
	{
		DenseSetup s;
		// The records own their functionals and cannot be copied, so the list is filled with
		// temporaries and then moved into the problem.
		std::list<OptimizationProblem::RegTermOwning> terms;
		terms.push_back({2.0f, halfSquaredNorm()});
		terms.push_back({3.0f, halfSquaredNorm()});
		OptimizationProblem problem(*s.x, std::make_unique<L2Pow2>(s.op(), s.b.get()), std::move(terms));
		// The second term stays in the list but must add nothing. If it counted, the value would
		// be too high by 3 * 0.5 |x|^2 = 1.5 |x|^2.
		problem.regTerms()[1].enabled = false;

		const Eigen::VectorXd x = flatten(*s.x);
		// x and b do not change in the loop, so these references are computed once; just the
		// weight differs between the rounds.
		const Eigen::VectorXd r = s.residual();
		const Eigen::MatrixXd mtm = s.m().transpose() * s.m();
		for (float weight : {2.0f, 0.25f})
		{
			// The weight is read at every call, through the record's pointer.
			*problem.regTerms()[0].weight = weight;
			const double value = 0.5 * r.squaredNorm() + weight * 0.5 * x.squaredNorm();
			EXPECT_NEAR(problem.eval(), value, 1e-5 * value) << weight;
			expectClose(gradientOf(problem, *s.x), s.m().transpose() * r + weight * x, "gradient");
			auto v = s.x->clone();
			fillRandom(*v, 24);
			// The Hessian of 1/2 |x|^2 is the identity, so the enabled term adds weight * v to M^T
			// M v.
			expectClose(hessianTimes(problem, *v), mtm * flatten(*v) + weight * flatten(*v), "Hessian");
		}
	}

	TEST(OptimizationProblem, OnlyTheDataTermSeesTheSubset)
	{
		DenseSetup s;
		std::list<OptimizationProblem::RegTermOwning> terms;
		terms.push_back({0.5f, halfSquaredNorm()});
		OptimizationProblem problem(*s.x, std::make_unique<L2Pow2>(s.op(), s.b.get()), std::move(terms));
		// Over a partition of b's frames the data parts add up to the full data gradient, while
		// the regularisation gradient comes whole with every subset.
		Eigen::VectorXd sum = Eigen::VectorXd::Zero(12);
		// The two subsets cover frames 0, 1 and 2 exactly once, which is needed for the data parts
		// to add up to the full gradient.
		for (const Selection& subset : {Selection({0}), Selection({1, 2})})
		{
			auto g = s.x->clone();
			ASSERT_EQ(problem.gradient(*g, &subset), Status::Success);
			sum += flatten(*g);
		}
		// The term with weight 0.5 is added whole in both calls, so the sum holds 2 * 0.5 x = x
		// instead of the 0.5 x of a single full gradient.
		expectClose(sum, s.m().transpose() * s.residual() + 2 * 0.5 * flatten(*s.x), "sum over the subsets");
	}

	TEST(OptimizationProblem, GradientFusesTheUpdateIntoTheOutput)
	{
		DenseSetup s;
		std::list<OptimizationProblem::RegTermOwning> terms;
		terms.push_back({0.5f, halfSquaredNorm()});
		OptimizationProblem problem(*s.x, std::make_unique<L2Pow2>(s.op(), s.b.get()), std::move(terms));
		// The output is a set apart from the solution, so x keeps its values and the expected
		// gradient can still be computed from it after the call.
		auto out = s.x->clone();
		fillRandom(*out, 25);
		const Eigen::VectorXd before = flatten(*out);
		// out <- out - 2 g reads the output: the sum is formed aside and out written once.
		const auto update = ImageMath::makePoly(ImageMath::SetLeaf(*out) - 2.0 * ImageMath::Variable(1));
		ASSERT_EQ(problem.gradient(*out, nullptr, update.get()), Status::Success);
		// The weight 0.5 belongs to the gradient; the factor 2 of the update then applies to the
		// whole sum, data part included.
		const Eigen::VectorXd g = s.m().transpose() * s.residual() + 0.5 * flatten(*s.x);
		expectClose(flatten(*out), before - 2.0 * g, "updated output");
	}

	TEST(OptimizationProblem, FailingTermGradientLeavesTheOutputUntouched)
	{
		DenseSetup s;
		std::list<OptimizationProblem::RegTermOwning> terms;
		terms.push_back({1.0f, std::make_unique<FailingTerm>()});
		OptimizationProblem problem(*s.x, std::make_unique<L2Pow2>(s.op(), s.b.get()), std::move(terms));
		auto out = s.x->clone();
		fillRandom(*out, 26);
		const Eigen::VectorXd before = flatten(*out);
		const auto update = ImageMath::makePoly(ImageMath::SetLeaf(*out) - ImageMath::Variable(1));
		// The data term can deliver its gradient, but the status of the failing term must reach
		// the caller and the update must not run with half a sum.
		EXPECT_EQ(problem.gradient(*out, nullptr, update.get()), Status::Failed);
		// Compared exactly, without a tolerance, since even a small change would mean that the
		// output had been written.
		EXPECT_EQ(flatten(*out), before);
	}

	TEST(OptimizationProblem, TotalVariationProblemAndItsSwitchedOffTerm)
	{
		DenseSetup s;
		LeastSquaresIsotropicTV problem(*s.x, s.op(), *s.b);
		LeastSquaresProblem plain(*s.x, s.op(), *s.b);
		ASSERT_EQ(problem.regTerms().size(), 1u);
		EXPECT_EQ(*problem.regTerms()[0].weight, 0.01f);

		// A separate functional supplies the reference for the regularisation part, so this test
		// checks how the problem weights and adds the term, not the total variation itself.
		IsotropicTV tv(*s.x);
		auto tvGradient = s.x->clone();
		ASSERT_EQ(tv.gradient(*s.x, *tvGradient), Status::Success);
		const double value = 0.5 * s.residual().squaredNorm() + 0.01 * tv.eval(*s.x);
		EXPECT_NEAR(problem.eval(), value, 1e-5 * value);
		expectClose(gradientOf(problem, *s.x), s.m().transpose() * s.residual() + 0.01 * flatten(*tvGradient), "gradient");
		// While the term is enabled the problem has no Hessian and throws. ADD_FAILURE is reached
		// only if nothing is thrown.
		try
		{
			problem.hessian();
			ADD_FAILURE() << "no exception";
		}
		catch (const std::runtime_error& error)
		{
			EXPECT_STREQ(error.what(), "Not implemented");
		}

		// Switching the term off must make the problem behave like plain least squares, and this
		// includes hessian(), which no longer throws.
		problem.regTerms()[0].enabled = false;
		EXPECT_EQ(problem.eval(), plain.eval());
		expectClose(gradientOf(problem, *s.x), gradientOf(plain, *s.x), "gradient without the term");
		auto v = s.x->clone();
		fillRandom(*v, 27);
		expectClose(hessianTimes(problem, *v), hessianTimes(plain, *v), "Hessian without the term");
	}

	TEST(OptimizationProblem, ViewSharesWeightsButKeepsItsOwnEnabledFlags)
	{
		DenseSetup s;
		LeastSquaresIsotropicTV problem(*s.x, s.op(), *s.b);
		// The view is built from the data term pointer and the term records of the problem and
		// owns neither functional, so the problem must outlive it. Each record keeps the enabled
		// flag by value but the weight by pointer, hence the different sharing checked below.
		OptimizationProblem view(problem.currentSolution(), problem.dataTerm(), problem.regTerms());
		EXPECT_EQ(&view.currentSolution(), s.x.get());
		EXPECT_EQ(view.dataTerm(), problem.dataTerm());
		view.regTerms()[0].enabled = false;
		EXPECT_TRUE(problem.regTerms()[0].enabled);
		*problem.regTerms()[0].weight = 0.5f;
		EXPECT_EQ(*view.regTerms()[0].weight, 0.5f);
		LeastSquaresProblem plain(*s.x, s.op(), *s.b);
		// The shared weight is now 0.5, yet the view equals plain least squares because its own
		// flag is off.
		EXPECT_EQ(view.eval(), plain.eval());
	}

	TEST(OptimizationProblem, ConfigurationBlocksRoundTrip)
	{
		DenseSetup s;
		LeastSquaresIsotropicTV problem(*s.x, s.op(), *s.b);
		Properties saved;
		problem.configuration(&saved);
		const Properties* data = saved.subProperties("DataTerm");
		ASSERT_TRUE(data);
		EXPECT_EQ(data->attribute("label"), "Data Term");
		auto blocks = saved.subPropertiesList();
		// These pointers lead into the saved properties, so the edits made through them further
		// down change what the second problem reads.
		std::vector<Properties*> terms;
		for (Properties* block : blocks)
			if (block->name() == "RegTerm")
				terms.push_back(block);
		ASSERT_EQ(terms.size(), 1u);
		EXPECT_EQ(terms[0]->attribute("label"), "Regularization Term");
		// Both start at values other than the expected ones, so a param call that left them alone
		// would be noticed.
		bool enabled = false;
		float factor = 0.0f;
		EXPECT_TRUE(terms[0]->param("enabled", enabled));
		EXPECT_TRUE(terms[0]->param("factor", factor));
		EXPECT_TRUE(enabled);
		EXPECT_EQ(factor, 0.01f);
		EXPECT_EQ(terms[0]->paramAttribute("factor", "decimals"), "8");

		// Changed values come back; a second block has no term to go to and is ignored.
		terms[0]->setParam("enabled", false);
		terms[0]->setParam("factor", 0.125f);
		Properties* surplus = saved.addSubProperties("RegTerm");
		surplus->setParam("enabled", true);
		surplus->setParam("factor", 7.0f);
		// Starts with the default weight of 0.01 and the term enabled, so the values checked after
		// configure can only come from the blocks. A surplus block wrongly applied to this term
		// would show as enabled with a weight of 7.
		LeastSquaresIsotropicTV other(*s.x, s.op(), *s.b);
		other.configure(&saved);
		EXPECT_FALSE(other.regTerms()[0].enabled);
		EXPECT_EQ(*other.regTerms()[0].weight, 0.125f);
		Properties again;
		other.configuration(&again);
		const Properties* data2 = again.subProperties("DataTerm");
		ASSERT_TRUE(data2);
		// Configuring and saving again must reproduce the data term's block unchanged.
		EXPECT_EQ(*data2, *data);
	}

	TEST(OptimizationProblem, ClassificationForTheSolverPredicates)
	{
		DenseSetup s;
		LeastSquaresProblem ls(*s.x, s.op(), *s.b);
		StatisticallyWeightedLeastSquaresProblem weighted(*s.x, s.op(), *s.b);
		LeastSquaresIsotropicTV tvOn(*s.x, s.op(), *s.b);
		LeastSquaresIsotropicTV tvOff(*s.x, s.op(), *s.b);
		tvOff.regTerms()[0].enabled = false;
		DummyDevelopmentProblem dummy(*s.x, s.op(), *s.b);
		struct Case
		{
			const char* name;
			// A reference, because storing the base class by value would cut off the derived
			// problem.
			const OptimizationProblem& problem;
			bool linear, isotropicTV;
		};
		const Case cases[] = {
		    {"least squares", ls, true, false},
		    {"weighted", weighted, false, false},
		    {"TV on", tvOn, false, true},
		    {"TV off", tvOff, true, true},
		    {"development", dummy, false, false},
		};
		// The two answers are independent. Switching the TV term off makes the gradient linear,
		// but the problem still counts as isotropic TV, so "TV off" is true for both.
		for (const Case& c : cases)
		{
			EXPECT_EQ(detail::hasLinearGradient(c.problem), c.linear) << c.name;
			EXPECT_EQ(detail::isIsotropicTV(c.problem), c.isotropicTV) << c.name;
		}
	}

	TEST(OptimizationProblem, MeasuredProjectionsMayBeMissing)
	{
		DenseSetup s;
		LeastSquaresProblem ls(*s.x, s.op(), *s.b);
		L2Pow2 withoutB(s.op(), nullptr);
		// The braces matter: with parentheses this line would declare a function instead of an
		// object.
		L2Pow2 withoutResidual{std::unique_ptr<LinearResidual>()};
		// The three problems lack more and more: first just b, then the whole residual, then the
		// data term. Each must give null and not dereference what is absent. The functionals are
		// locals that the problems merely point to.
		const OptimizationProblem noB(*s.x, &withoutB, {});
		const OptimizationProblem noResidual(*s.x, &withoutResidual, {});
		const OptimizationProblem noDataTerm(*s.x, nullptr, {});
		EXPECT_EQ(detail::measuredProjections(ls), s.b.get());
		EXPECT_EQ(detail::measuredProjections(noB), nullptr);
		EXPECT_EQ(detail::measuredProjections(noResidual), nullptr);
		EXPECT_EQ(detail::measuredProjections(noDataTerm), nullptr);
	}

	TEST(OptimizationProblem, WeightedProblemUsesExpMinusB)
	{
		DenseSetup s;
		StatisticallyWeightedLeastSquaresProblem problem(*s.x, s.op(), *s.b);
		const Eigen::VectorXd r = s.residual();
		// The weight is taken element by element: b = 0 gives 1 and b = 1 about 0.37, so larger
		// measurements count less. It enters the value and the gradient once, as 1/2 sum w r^2 and
		// M^T (w r).
		const Eigen::VectorXd w = (-flatten(*s.b)).array().exp();
		const double value = 0.5 * (w.array() * r.array().square()).sum();
		EXPECT_NEAR(problem.eval(), value, 1e-5 * value);
		expectClose(gradientOf(problem, *s.x), s.m().transpose() * (w.array() * r.array()).matrix(), "gradient");
	}

	TEST(OptimizationProblem, FactoryMakesTheNamedProblems)
	{
		// Must come before the lookups, which go through the shared factory instance.
		registerOptimizationProblems();
		auto& factory = Singleton<OptimizationProblemFactory>::instance();
		DenseSetup s;
		auto made = factory.create("LeastSquaresIsotropicTV", *s.x, s.op(), *s.b);
		EXPECT_TRUE(dynamic_cast<LeastSquaresIsotropicTV*>(made.get()));
		// The created problem is a temporary that lives until the end of the full expression, long
		// enough for the type check.
		EXPECT_TRUE(dynamic_cast<StatisticallyWeightedLeastSquaresProblem*>(factory.create("StatisticallyWeightedLeastSquaresProblem", *s.x, s.op(), *s.b).get()));
		EXPECT_TRUE(dynamic_cast<LeastSquaresProblem*>(factory.create("LeastSquaresProblem", *s.x, s.op(), *s.b).get()));
		EXPECT_FALSE(factory.hasType("DummyDevelopmentProblem"));
		// A name that is not registered yields null, not an exception.
		EXPECT_FALSE(factory.create("DummyDevelopmentProblem", *s.x, s.op(), *s.b));
	}
}
