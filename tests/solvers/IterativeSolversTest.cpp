// The iterative solvers on dense operators against Eigen double references: CG reaching the
// normal-equation solution, SQS, MLEM and SART subset steps replayed in double (partial
// selections, uneven subsets, a regularisation term, data without subsets), the factory
// predicates, the refusals and exact-convergence guard, and operator passes that fail mid-solve.
#include "data/ConeBeamUtils.h"
#include "frame/CTFactories.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/SharedImageSet.h"
#include "operators/MatrixLinearOperator.h"
#include "solvers/CG.h"
#include "solvers/IsotropicTV.h"
#include "solvers/L2Pow2.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/MLEM.h"
#include "solvers/SART.h"
#include "solvers/SQS.h"
#include "solvers/SolverRegistration.h"
#include "tests/operators/OperatorFixtures.h"
#include "tests/solvers/SolverFixtures.h"

#include <Eigen/Dense>

#include <cmath>
#include <map>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	/// x: one image of `voxels` x 1; b: `frames` frames of 1 x 1, so row k of M is frame k.
	struct Dense
	{
		// x starts as all zeros and b takes measured[i] as the single pixel of frame i, so
		// measured needs at least `frames` entries and m one row per frame and one column per
		// voxel.
		Dense(int frames, int voxels, const Eigen::MatrixXf& m, const Eigen::VectorXf& measured)
			: x(TestSupport::makeSet<float>(1, voxels, 1, 1, 1, [](int, int, int, int, int) { return 0.0; }))
			, b(TestSupport::makeSet<float>(frames, 1, 1, 1, 1, [&](int i, int, int, int, int) { return measured[i]; }))
			, matrix(m)
		{
		}
		// Each call builds a new operator over the same x and b, so several problems can each own
		// one while sharing a single Dense, as the factory test does.
		std::unique_ptr<LinearOperator> op() const { return std::make_unique<MatrixLinearOperator>(*x, *b, matrix); }
		// Writes v into the first image as float; v must not have more entries than the image has
		// voxels, because the loop runs over v.size() with no check against the image.
		void setX(const Eigen::VectorXd& v)
		{
			auto& img = TestSupport::typed<float>(*x, 0);
			for (Eigen::Index k = 0; k < v.size(); ++k)
				img.data()[k] = static_cast<float>(v[k]);
			// The loop writes through the raw data pointer, so the image is told of the change
			// once all values are in place.
			x->get(0)->setDirtyMem();
		}

		std::unique_ptr<SharedImageSet> x;
		std::unique_ptr<SharedImageSet> b;
		Eigen::MatrixXf matrix;
	};

	// Needs rows >= cols, since the identity goes onto the top cols rows. Random gives values in
	// [-1, 1], so the entries lie within 0.3 of zero, except on the diagonal, where they lie
	// between 0.7 and 1.3. That keeps the columns distinct enough for the normal equations to be
	// solved.
	Eigen::MatrixXf wellConditioned(int rows, int cols, unsigned seed)
	{
		// Eigen's Random draws from std::rand, so seeding here makes the matrix repeatable for a
		// given seed.
		std::srand(seed);
		Eigen::MatrixXf m = 0.3f * Eigen::MatrixXf::Random(rows, cols);
		m.topRows(cols) += Eigen::MatrixXf::Identity(cols, cols);
		return m;
	}

	/// Rows of the frames in a selection.
	Eigen::MatrixXd rowsOf(const Eigen::MatrixXd& m, const std::vector<int>& frames)
	{
		// Row k of the result is frame frames[k], in list order. entriesOf keeps the same order,
		// so a product with these rows lines up with the measured values frame by frame.
		Eigen::MatrixXd r(static_cast<Eigen::Index>(frames.size()), m.cols());
		for (size_t k = 0; k < frames.size(); ++k)
			r.row(static_cast<Eigen::Index>(k)) = m.row(frames[k]);
		return r;
	}
	Eigen::VectorXd entriesOf(const Eigen::VectorXd& v, const std::vector<int>& frames)
	{
		Eigen::VectorXd r(static_cast<Eigen::Index>(frames.size()));
		for (size_t k = 0; k < frames.size(); ++k)
			r[static_cast<Eigen::Index>(k)] = v[frames[k]];
		return r;
	}

	// The tolerance is relative to the largest expected entry but does not shrink below its
	// absolute value: with 1e-4, a largest entry of 2 allows 2e-4, while 0.5 still allows 1e-4.
	void expectNear(const Eigen::VectorXd& actual, const Eigen::VectorXd& expected, double tolerance, const std::string& what)
	{
		// Stops this helper before the subtraction, which Eigen does not define for vectors of
		// different sizes. The calling test itself carries on.
		ASSERT_EQ(actual.size(), expected.size()) << what;
		EXPECT_LE((actual - expected).lpNorm<Eigen::Infinity>(), tolerance * std::max(1.0, expected.lpNorm<Eigen::Infinity>()))
		    << what << "\nactual   " << actual.transpose() << "\nexpected " << expected.transpose();
	}

	TEST(CG, ReachesTheNormalEquationSolution)
	{
		Dense d(20, 12, wellConditioned(20, 12, 3), Eigen::VectorXf::Random(20));
		LeastSquaresProblem problem(*d.x, d.op(), *d.b);
		CG cg(problem);
		// One iteration per unknown: in exact arithmetic CG needs at most 12 steps for 12
		// unknowns, and the tolerance below covers float rounding.
		cg.p_maxIterations.setValue(12);
		ASSERT_EQ(cg.solve(), Status::Success);
		const Eigen::MatrixXd m = d.matrix.cast<double>();
		// The system is overdetermined (20 rows, 12 unknowns), so the reference is the
		// least-squares solution, from an LDLT factorisation of M^T M in double. The residual
		// itself need not vanish.
		const Eigen::VectorXd expected = (m.transpose() * m).ldlt().solve(m.transpose() * flatten(*d.b));
		expectNear(flatten(*d.x), expected, 1e-5, "CG after 12 iterations");
	}

	TEST(CG, ExactConvergenceKeepsTheVolumeFinite)
	{
		// b = 0 from x = 0: the first residual is exactly zero, and the recurrence would divide 0 by 0.
		Dense d(6, 4, wellConditioned(6, 4, 5), Eigen::VectorXf::Zero(6));
		LeastSquaresProblem problem(*d.x, d.op(), *d.b);
		CG cg(problem);
		// More than one iteration is allowed, so the solver has to stop on the zero residual by
		// itself instead of running out of iterations.
		cg.p_maxIterations.setValue(3);
		EXPECT_EQ(cg.solve(), Status::Success);
		// With a precision of 0.0 every voxel must be exactly zero; a NaN fails the comparison
		// too.
		EXPECT_TRUE(flatten(*d.x).isZero(0.0)) << flatten(*d.x).transpose();
	}

	TEST(CG, RefusesAnEnabledTotalVariationTerm)
	{
		Dense d(6, 4, wellConditioned(6, 4, 7), Eigen::VectorXf::Ones(6));
		// A value other than the zeros of the constructor, so the final check can tell an
		// untouched volume from one that was reset.
		d.setX(Eigen::VectorXd::Constant(4, 0.25));
		LeastSquaresIsotropicTV problem(*d.x, d.op(), *d.b);
		CG cg(problem);
		keepStartingVolume(cg);
		// Capturing starts after the problem and the solver are set up, so the counts below cover
		// the solve.
		Log::Capture log;
		EXPECT_EQ(cg.solve(), Status::Failed);
		EXPECT_EQ(log.entries("CT.Solver.CG", Log::Error).size(), 1u);
		EXPECT_EQ(log.count("Problem not suitable for CG."), 1u);
		EXPECT_TRUE(flatten(*d.x).isApproxToConstant(0.25));
	}

	TEST(SolverFactory, PredicatesPerProblem)
	{
		registerSolver<MLEM>("MLEM");
		registerSolver<SART>("SART");
		registerSolver<SQS>("SQS");
		registerSolver<CG>("CG");
		auto& factory = Singleton<SolverFactory>::instance();
		Dense d(6, 4, wellConditioned(6, 4, 9), Eigen::VectorXf::Ones(6));
		LeastSquaresProblem plain(*d.x, d.op(), *d.b);
		StatisticallyWeightedLeastSquaresProblem weighted(*d.x, d.op(), *d.b);
		LeastSquaresIsotropicTV tv(*d.x, d.op(), *d.b);
		LeastSquaresIsotropicTV tvOff(*d.x, d.op(), *d.b);
		// The TV term is the first regularisation term of this problem. Switching it off leaves a
		// plain quadratic problem, which is why the table expects CG to accept tvOff but not tv.
		tvOff.regTerms().front().enabled = false;
		DummyDevelopmentProblem dummy(*d.x, d.op(), *d.b);

		struct Row
		{
			const char* name;
			// Points at the problems declared above, which outlive the table.
			const OptimizationProblem* problem;
			bool mlem, sart, sqs, cg;
		};
		// The weighted problem is left to SQS alone, an enabled TV term rules out CG but not the
		// other three, and the dummy problem suits none of them.
		const Row rows[] = {
		    {"LeastSquaresProblem", &plain, true, true, true, true},
		    {"StatisticallyWeightedLeastSquaresProblem", &weighted, false, false, true, false},
		    {"LeastSquaresIsotropicTV, TV enabled", &tv, true, true, true, false},
		    {"LeastSquaresIsotropicTV, TV off", &tvOff, true, true, true, true},
		    {"DummyDevelopmentProblem", &dummy, false, false, false, false},
		};
		for (const Row& row : rows)
		{
			SCOPED_TRACE(row.name);
			EXPECT_EQ(factory.isCompatible("MLEM", *row.problem), row.mlem);
			EXPECT_EQ(factory.isCompatible("SART", *row.problem), row.sart);
			EXPECT_EQ(factory.isCompatible("SQS", *row.problem), row.sqs);
			EXPECT_EQ(factory.isCompatible("CG", *row.problem), row.cg);
		}
		auto made = factory.create("SQS", plain);
		EXPECT_TRUE(dynamic_cast<SQS*>(made.get()));
		// Compares addresses: the created solver must work on the very volume held by d, not on a
		// copy.
		EXPECT_EQ(&made->problem().currentSolution(), d.x.get());
	}

	/// Ten frames, eight of them selected (the last two hold values that would spoil the result)
	/// and split into uneven subsets of at most three.
	struct SubsetCase
	{
		// The two flags are independent. Cone-beam data is what lets the solvers split the frames
		// into subsets; without it they use one subset. The partial selection takes frames 0 to 7,
		// the end of the range being exclusive.
		SubsetCase(bool coneBeam, bool partial)
			: d(10, 4, positiveMatrix(), measured())
		{
			if (coneBeam)
				Utils::makeConeBeamData(*d.b);
			if (partial)
				d.b->setSelection(Selection::fromRange(0, 8));
		}
		// Maps Random's [-1, 1] to [0.1, 1.1]. Strictly positive entries keep row sums, column
		// sums and projections of a positive volume above zero, and the MLEM and SART updates
		// divide by these.
		static Eigen::MatrixXf positiveMatrix()
		{
			// Reseeding on every call returns the same matrix each time; the constructor and
			// measured() rely on this to agree on it.
			std::srand(11);
			return 0.5f * (Eigen::MatrixXf::Random(10, 4).array() + 1.0f) + 0.1f;
		}
		static Eigen::VectorXf measured()
		{
			// Frames 0 to 7 are exact projections of the volume (1, 2, 0.5, 1.5). The 1000s in
			// frames 8 and 9 contradict it, so a solver that read unselected frames would drift
			// far from the replay.
			Eigen::VectorXf v = positiveMatrix() * Eigen::Vector4f(1.0f, 2.0f, 0.5f, 1.5f);
			v.tail(2).setConstant(1000.0f);
			return v;
		}
		Dense d;
	};

	// Asks the solver for its own partition so that the replays visit the same frames in the same
	// order. Call it after the subset size and the selection of b are set, as both shape the
	// result. NoneSelectsAll turns an empty selection into all frames.
	std::vector<std::vector<int>> subsetFrames(const IterativeOSSolver& solver, const SharedImageSet& b)
	{
		std::vector<std::vector<int>> frames;
		for (const Selection& s : solver.createSubSetSelection(&b))
			frames.push_back(s.indices(b.size(), Selection::NoneSelectsAll));
		return frames;
	}

	TEST(SQS, SubsetStepsScaleOnlyTheDataGradientByTheFramesInTheSolve)
	{
		for (const bool partial : {false, true})
		{
			SCOPED_TRACE(partial ? "frames 0-7 of 10" : "all 10 frames");
			SubsetCase c(true, partial);
			const float weight = 0.7f;
			std::list<OptimizationProblem::RegTermOwning> terms;
			// A term without a residual operator acts on the volume itself: the replay gives it
			// the gradient weight * x and the curvature weight.
			terms.push_back({weight, std::make_unique<L2Pow2>(std::unique_ptr<LinearResidual>())});
			OptimizationProblem problem(*c.d.x, std::make_unique<L2Pow2>(c.d.op(), c.d.b.get()), std::move(terms));
			SQS sqs(problem);
			sqs.p_subsetSize.setValue(3);
			sqs.p_maxIterations.setValue(2);
			const auto subsets = subsetFrames(sqs, *c.d.b);
			// At most three frames per subset means at least four subsets for ten frames and three
			// for eight.
			ASSERT_GE(subsets.size(), 3u);
			const std::vector<int> inSolve = c.d.b->selection().indices(10, Selection::NoneSelectsAll);
			ASSERT_EQ(sqs.solve(), Status::Success);

			const Eigen::MatrixXd m = c.d.matrix.cast<double>();
			const Eigen::VectorXd b = flatten(*c.d.b);
			const Eigen::MatrixXd mSolve = rowsOf(m, inSolve);
			// The diagonal step size, M^T (M 1) plus the weight, is formed once from all frames in
			// the solve, not per subset.
			const Eigen::VectorXd D = mSolve.transpose() * (mSolve * Eigen::VectorXd::Ones(4)) + Eigen::VectorXd::Constant(4, weight);
			Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
			for (int it = 0; it < 2; ++it)
				for (const auto& s : subsets)
				{
					const Eigen::MatrixXd ms = rowsOf(m, s);
					const Eigen::VectorXd g = ms.transpose() * (ms * x - entriesOf(b, s));
					// The subset gradient is scaled up to stand for the whole solve: with eight
					// frames, a subset of three counts 8/3 and one of two counts 4. The
					// regularisation gradient already covers the full volume, so it stays
					// unscaled. x changes in place, and the next subset starts from the new value.
					x -= ((double(inSolve.size()) / double(s.size())) * g + weight * x).cwiseQuotient(D);
				}
			expectNear(flatten(*c.d.x), x, 1e-4, "SQS");
			// The solve must hand b back with the selection it came with, which is empty in the
			// case of all frames.
			EXPECT_TRUE(c.d.b->selection() == Selection(partial ? Selection::fromRange(0, 8) : Selection()));
		}
	}

	TEST(MLEM, SubsetStepsScaleByTheFramesOfTheSubset)
	{
		struct Case
		{
			const char* name;
			bool coneBeam;
			bool partial;
		};
		// Without cone-beam data there is one subset of all frames, larger than `subsetSize`.
		const Case cases[] = {{"partial selection, uneven subsets", true, true}, {"one subset of all frames", false, false}};
		for (const Case& k : cases)
		{
			SCOPED_TRACE(k.name);
			SubsetCase c(k.coneBeam, k.partial);
			// Both cases thus solve over frames 0 to 7 and differ in the split into subsets.
			if (!k.partial)
				c.d.b->setSelection(Selection::fromRange(0, 8));
			// The update multiplies the current volume, so a voxel at zero would stay there; the
			// replay starts from ones as well.
			c.d.setX(Eigen::VectorXd::Ones(4));
			LeastSquaresProblem problem(*c.d.x, c.d.op(), *c.d.b);
			MLEM mlem(problem);
			mlem.p_subsetSize.setValue(3);
			mlem.p_maxIterations.setValue(3);
			const auto subsets = subsetFrames(mlem, *c.d.b);
			const std::vector<int> inSolve = c.d.b->selection().indices(10, Selection::NoneSelectsAll);
			ASSERT_EQ(mlem.solve(), Status::Success);

			const Eigen::MatrixXd m = c.d.matrix.cast<double>();
			const Eigen::VectorXd b = flatten(*c.d.b);
			// The sensitivity: the column sums over all frames in the solve, shared by all
			// subsets.
			const Eigen::VectorXd S = rowsOf(m, inSolve).transpose() * Eigen::VectorXd::Ones(static_cast<Eigen::Index>(inSolve.size()));
			Eigen::VectorXd x = Eigen::VectorXd::Ones(4);
			for (int it = 0; it < 3; ++it)
				for (const auto& s : subsets)
				{
					const Eigen::MatrixXd ms = rowsOf(m, s);
					const Eigen::VectorXd ratio = entriesOf(b, s).cwiseQuotient(ms * x);
					// Back-projects the ratio of measured to projected values. S sums eight frames
					// while a subset of three back-projects three, hence the factor 8/3; with one
					// subset the factor is 1 and this is the plain MLEM step.
					x = x.cwiseProduct(ms.transpose() * ratio).cwiseQuotient(S) * (double(inSolve.size()) / double(s.size()));
				}
			expectNear(flatten(*c.d.x), x, 1e-4, "MLEM");
		}
	}
}

namespace
{
	TEST(SART, SubsetStepsNormaliseByTheRowSumsAndTheColumnSumsOfTheFramesInTheSolve)
	{
		struct Case
		{
			const char* name;
			bool coneBeam;
		};
		// Without cone-beam data there is one subset of all eight frames, larger than `subsetSize`.
		const Case cases[] = {{"partial selection, uneven subsets", true}, {"one subset of all frames", false}};
		for (const Case& k : cases)
		{
			SCOPED_TRACE(k.name);
			SubsetCase c(k.coneBeam, true);
			LeastSquaresProblem problem(*c.d.x, c.d.op(), *c.d.b);
			SART sart(problem);
			sart.p_subsetSize.setValue(3);
			sart.p_maxIterations.setValue(3);
			const auto subsets = subsetFrames(sart, *c.d.b);
			// Eight frames in three subsets of at most three can only be sizes 3, 3 and 2, so the
			// replay meets two different scale factors.
			ASSERT_EQ(subsets.size(), k.coneBeam ? 3u : 1u);
			const std::vector<int> inSolve = c.d.b->selection().indices(10, Selection::NoneSelectsAll);
			ASSERT_EQ(sart.solve(), Status::Success);

			const Eigen::MatrixXd m = c.d.matrix.cast<double>();
			const Eigen::VectorXd b = flatten(*c.d.b);
			// Column sums over all frames in the solve, in contrast to the row sums below, which
			// belong to the frames of one subset.
			const Eigen::VectorXd C = rowsOf(m, inSolve).colwise().sum().transpose();
			Eigen::VectorXd x = Eigen::VectorXd::Zero(4);
			for (int it = 0; it < 3; ++it)
				for (const auto& s : subsets)
				{
					const Eigen::MatrixXd ms = rowsOf(m, s);
					// Dividing by its row sum turns each frame's residual into a weighted mean
					// error along that row.
					const Eigen::VectorXd r = (ms * x - entriesOf(b, s)).cwiseQuotient(ms.rowwise().sum());
					// C covers eight frames but the subset back-projects at most three, so the
					// step is scaled by 8/3, or by 4 for the subset of two. No relaxation factor
					// enters the replay.
					x -= (double(inSolve.size()) / double(s.size())) * (ms.transpose() * r).cwiseQuotient(C);
				}
			expectNear(flatten(*c.d.x), x, 1e-4, "SART");
			EXPECT_TRUE(c.d.b->selection() == Selection::fromRange(0, 8));
		}
	}

	/// A dense operator whose n-th forward or n-th adjoint application (counted from 1 over the
	/// operator and its clones, outermost calls only) fails without writing anything.
	class FailingOperator : public MatrixLinearOperator
	{
	public:
		// The counters are raised before they are compared, so a fail number of 0 matches no call
		// and leaves that direction working. depth is above zero while a base class pass is
		// running.
		struct Calls
		{
			int failApply = 0, failAdjoint = 0;
			int apply = 0, adjoint = 0, depth = 0;
		};

		FailingOperator(const SharedImageSet& x, const SharedImageSet& b, const Eigen::MatrixXf& m, std::shared_ptr<Calls> calls)
			: MatrixLinearOperator(x, b, m)
			, m_calls(std::move(calls))
		{
		}

		// Both overloads of each direction are overridden, so a pass is counted whichever one a
		// solver calls.
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update) const override
		{
			return counted(false, [&] { return MatrixLinearOperator::apply(input, in, out, update); });
		}
		Status apply(const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update) const override
		{
			return counted(false, [&] { return MatrixLinearOperator::apply(in, out, update); });
		}
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update) const override
		{
			return counted(true, [&] { return MatrixLinearOperator::applyAdjoint(input, in, out, update); });
		}
		Status applyAdjoint(const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update) const override
		{
			return counted(true, [&] { return MatrixLinearOperator::applyAdjoint(in, out, update); });
		}
		// Hands the same counters to the clone, so a solver working on a clone still reaches the
		// n-th call; otherwise counting would start again or be lost.
		std::unique_ptr<LinearOperator> clone() const override
		{
			return std::make_unique<FailingOperator>(domainRef(), rangeRef(), matrix(), m_calls);
		}

	private:
		// An outermost call raises its counter and fails if it hits the chosen number; the base
		// pass is then skipped and the output stays as it was. With failAdjoint = 2 the first
		// adjoint runs, the second fails and a third would run again.
		template <class F>
		Status counted(bool adjoint, F base) const
		{
			Calls& c = *m_calls;
			// The depth test comes first and short-circuits, so a base class overload that
			// forwards to the other one through the virtual call is not counted twice.
			if (c.depth == 0 && ++(adjoint ? c.adjoint : c.apply) == (adjoint ? c.failAdjoint : c.failApply))
				return Status::Failed;
			++c.depth;
			const Status s = base();
			--c.depth;
			return s;
		}

		// Shared with the test and with all clones. The const passes can still count, because
		// constness covers the pointer and not the counters it points to.
		std::shared_ptr<Calls> m_calls;
	};

	TEST(IterativeSolvers, FailedPassesAfterTheSetUpEndTheSolveWithTheVolumeAndItsSelectionKept)
	{
		struct Case
		{
			// A null category and message, as for SQS and CG, skips the log checks; the status,
			// volume and selection checks still apply.
			const char* solver;
			int failApply, failAdjoint; ///< which call fails: the first pass of the first (sub-)iteration
			const char* category;
			const char* message;
		};
		// Set-up passes: SART's column sums and MLEM's sensitivity (adjoint 1), SQS's curvature
		// (apply 1, adjoint 1), CG's initial residual (apply 1, adjoints 1 and 2).
		const Case cases[] = {
		    {"SART", 1, 0, "CT.Solver.SART", "Failed to apply forwards operator"},
		    {"SART", 0, 2, "CT.Solver.SART", "Failed to apply backwards operator"},
		    {"MLEM", 1, 0, "CT.Solver.MLEM", "Failed to apply forwards operator"},
		    {"MLEM", 0, 2, "CT.Solver.MLEM", "Failed to apply backwards operator"},
		    {"SQS", 2, 0, nullptr, nullptr},
		    {"SQS", 0, 2, nullptr, nullptr},
		    {"CG", 2, 0, nullptr, nullptr},
		    {"CG", 0, 3, nullptr, nullptr},
		};
		for (const Case& k : cases)
		{
			SCOPED_TRACE(std::string(k.solver) + " apply " + std::to_string(k.failApply) + " adjoint " + std::to_string(k.failAdjoint));
			// Two volume images, the second selected, so that a lost selection shows.
			auto x = TestSupport::makeSet<float>(2, 4, 1, 1, 1, [](int, int, int, int, int) { return 0.5; });
			auto b = TestSupport::makeSet<float>(6, 1, 1, 1, 1, [](int i, int, int, int, int) { return 1.0 + i; });
			Utils::makeConeBeamData(*b);
			x->setSelection(Selection(std::vector<int>{1}));
			// The volume set holds two images of four voxels, so the 6 x 4 block is repeated to
			// give eight columns.
			const Eigen::MatrixXf m = SubsetCase::positiveMatrix().topRows(6).replicate(1, 2);
			auto calls = std::make_shared<FailingOperator::Calls>();
			// For example, SQS with failApply 2 passes its curvature projection as call 1 and
			// fails on the first projection of its first subset step.
			calls->failApply = k.failApply;
			calls->failAdjoint = k.failAdjoint;
			LeastSquaresProblem problem(*x, std::make_unique<FailingOperator>(*x, *b, m, calls), *b);
			std::unique_ptr<Solver> solver;
			if (std::string(k.solver) == "SART")
				solver = std::make_unique<SART>(problem);
			else if (std::string(k.solver) == "MLEM")
				solver = std::make_unique<MLEM>(problem);
			else if (std::string(k.solver) == "SQS")
				solver = std::make_unique<SQS>(problem);
			else
				solver = std::make_unique<CG>(problem);
			// The cast gives null for a solver without ordered subsets, which then has no subset
			// size to set.
			if (auto* os = dynamic_cast<IterativeOSSolver*>(solver.get()))
				os->p_subsetSize.setValue(3);
			keepStartingVolume(*solver);
			Log::Capture log;
			EXPECT_EQ(solver->solve(), Status::Failed);
			if (k.message)
			{
				EXPECT_EQ(log.count(k.message), 1u);
				EXPECT_EQ(log.entries(k.category, Log::Error).size(), 1u);
			}
			// Exact comparison is fine, since 0.5 has an exact float representation and nothing
			// may have been written. Both images are checked, so a write to the unselected one
			// shows too.
			for (int i = 0; i < 2; ++i)
				EXPECT_TRUE(values(*x, i) == std::vector<float>(4, 0.5f)) << "image " << i;
			EXPECT_TRUE(x->selection() == Selection(std::vector<int>{1}));
			// b started without a selection, so a subset's selection left behind by the early exit
			// would show here.
			EXPECT_TRUE(b->selection().empty());
		}
	}

	// A solve that cannot form its subsets (a subset size of 0 from a configuration, projections
	// without frames) fails before any operator pass, and says why once: the subsets are made once
	// per solve, before the column sums or the sensitivity.
	TEST(IterativeSolvers, SubsetsThatCannotBeFormedFailBeforeAnyPassAndAreLoggedOnce)
	{
		struct Case
		{
			const char* solver;
			int frames, subsetSize;
			const char* message;
		};
		const Case cases[] = {
		    {"SART", 6, 0, "Invalid subset size 0: a subset holds at least one frame."},
		    {"MLEM", 6, 0, "Invalid subset size 0: a subset holds at least one frame."},
		    {"SART", 0, 3, "Ordered subsets need at least one projection frame."},
		    {"MLEM", 0, 3, "Ordered subsets need at least one projection frame."},
		};
		for (const Case& k : cases)
		{
			SCOPED_TRACE(std::string(k.solver) + " " + k.message);
			auto x = TestSupport::makeSet<float>(1, 4, 1, 1, 1, [](int, int, int, int, int) { return 0.5; });
			// With zero frames this is an empty set, and the value function has nothing to fill.
			auto b = TestSupport::makeSet<float>(k.frames, 1, 1, 1, 1, [](int i, int, int, int, int) { return 1.0 + i; });
			Utils::makeConeBeamData(*b);
			// Keeps six rows even in the cases without frames; the matrix is not applied there, as
			// no pass may run.
			const Eigen::MatrixXf m = SubsetCase::positiveMatrix().topRows(6);
			// Both fail numbers stay 0, so the operator would work if called. The Invalid status
			// must therefore come from forming the subsets.
			auto calls = std::make_shared<FailingOperator::Calls>();
			LeastSquaresProblem problem(*x, std::make_unique<FailingOperator>(*x, *b, m, calls), *b);
			std::unique_ptr<IterativeOSSolver> solver;
			if (std::string(k.solver) == "SART")
				solver = std::make_unique<SART>(problem);
			else
				solver = std::make_unique<MLEM>(problem);
			Properties config;
			// Sets the size through configure, the way a stored configuration reaches the solver,
			// instead of through the parameter itself.
			config.setParam("subsetSize", k.subsetSize);
			solver->configure(&config);
			keepStartingVolume(*solver);
			Log::Capture log;
			EXPECT_EQ(solver->solve(), Status::Invalid);
			EXPECT_EQ(log.count(k.message), 1u);
			EXPECT_EQ(calls->apply + calls->adjoint, 0);
			EXPECT_TRUE(values(*x, 0) == std::vector<float>(4, 0.5f));
		}
	}

	/// A dense operator that records the images its forward passes write.
	class RecordingOperator : public MatrixLinearOperator
	{
	public:
		using MatrixLinearOperator::MatrixLinearOperator;
		using MatrixLinearOperator::apply;

		// Notes the selected output images, or all of them if none is selected, and then runs the
		// normal pass. The map is keyed by address, so an image written repeatedly keeps one entry
		// and the map's size is the number of distinct images.
		Status apply(const ImageMath::ExprBase& input, const SharedImageSet& in, SharedImageSet& out, const ImageMath::ExprBase* update) const override
		{
			for (int i : out.selection().indices(out.size(), Selection::NoneSelectsAll))
				written[out.get(i)] = out.get(i)->descriptor().channels;
			return MatrixLinearOperator::apply(input, in, out, update);
		}

		/// Channels of each image written (the images live as long as the solve).
		mutable std::map<const SharedImage*, int> written;
	};

	// SART's working projections beside x and b: the residual and the row sums of one subset's
	// frames, as two channels of one buffer that every subset reuses, whatever the frame count.
	TEST(SART, WorkingProjectionsAreTwoChannelsOfOneSubset)
	{
		SubsetCase c(true, false);
		auto op = std::make_unique<RecordingOperator>(*c.d.x, *c.d.b, c.d.matrix);
		// Taken before the move: ownership passes to the problem, but the object stays at its
		// address, so the reference is good for as long as the problem lives.
		const RecordingOperator& recorder = *op;
		LeastSquaresProblem problem(*c.d.x, std::move(op), *c.d.b);
		SART sart(problem);
		sart.p_subsetSize.setValue(3);
		sart.p_maxIterations.setValue(3);
		const auto subsets = subsetFrames(sart, *c.d.b);
		ASSERT_GT(subsets.size(), 1u);
		// With ten frames and at most three per subset, buffers made per frame would show up as
		// ten images, while a reused buffer shows no more than the largest subset needs.
		size_t largest = 0;
		for (const auto& s : subsets)
			largest = std::max(largest, s.size());
		ASSERT_EQ(sart.solve(), Status::Success);
		EXPECT_EQ(recorder.written.size(), largest);
		for (const auto& [image, channels] : recorder.written)
			EXPECT_EQ(channels, 2);
	}
}
