// The standard event handlers and the ordered-subset steps: initialisation inside masks,
// positivity, objective logging with b's selection, the "EventHandler" block, the field-of-view
// crop at the end of a solve, the projection memory policies, Nesterov momentum and the ASD-POCS
// total-variation steps.
#include "data/ConeBeamUtils.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/gl/ImageTexture.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/Progress.h"
#include "operators/MatrixLinearOperator.h"
#include "solvers/AsdPocs.h"
#include "solvers/CropFanEventHandler.h"
#include "solvers/Initializer.h"
#include "solvers/IterativeOSSolver.h"
#include "solvers/LoggingHandler.h"
#include "solvers/MemoryManager.h"
#include "solvers/NesterovStep.h"
#include "solvers/PositivityHandler.h"
#include "tests/data/ConeBeamMetadataTestSets.h"
#include "tests/solvers/SolverFixtures.h"
#include "tests/support/GlContext.h"

#include <cmath>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	/// An ordered-subset solver whose subset step is the test's and whose default value is chosen.
	class StepSolver : public IterativeOSSolver
	{
	public:
		// Stores the value returned by defaultInitValue(). Handlers ask for it through the virtual
		// call, so each test can choose the start value without a solver of its own.
		StepSolver(OptimizationProblem& problem, float initValue = 0.0f)
			: IterativeOSSolver(problem)
			, m_initValue(initValue)
		{
		}
		float defaultInitValue() const override { return m_initValue; }
		using Solver::addEventHandler;

		// Returns the first handler in the list whose dynamic type is H or derived from it. A
		// missing handler throws, so a test stops there instead of going on with a null pointer.
		// The reference points into the solver's own list and must not outlive the solver.
		template <class H>
		H& handler() const
		{
			for (const auto& h : eventHandlers())
				if (auto* found = dynamic_cast<H*>(h.get()))
					return *found;
			throw std::logic_error("no such handler");
		}

		// Does nothing by default, so that only the handlers change the solution. It is read when
		// solve() runs, so a test may replace it at any time before that.
		std::function<Status(const Selection&)> step = [](const Selection&) { return Status::Success; };

	protected:
		Status solveImpl(Progress* progress) override { return runIterations(step, progress); }

	private:
		float m_initValue;
	};

	/// Runs `f` at every event of type `type` (placed after the handlers already in the list).
	class CallbackHandler : public EventHandler
	{
	public:
		CallbackHandler(int type, std::function<void(SharedImageSet&)> f)
			: m_type(type)
			, m_f(std::move(f))
		{
		}

	protected:
		void postSubIterationImpl(SharedImageSet& x, EventHandler::Event e, Progress*, const Selection&) override { call(x, e); }
		void preSubIterationImpl(SharedImageSet& x, EventHandler::Event e, Progress*, const Selection&) override { call(x, e); }

	private:
		// Both hooks end here and the event's type decides, so one class serves events before and
		// after a subset alike.
		void call(SharedImageSet& x, EventHandler::Event e)
		{
			if (e.type == m_type)
				m_f(x);
		}
		int m_type;
		std::function<void(SharedImageSet&)> m_f;
	};

	// Reads one voxel of the frame's memory copy as float. The cast result is used directly, so
	// the set must hold float images.
	float valueAt(const SharedImageSet& set, int frame, int x, int y = 0, int z = 0) { return TypedImage<float>::cast(set.get(frame)->mem())->at(x, y, z); }

	void fill(SharedImageSet& set, double value) { ImageMath::Array<SharedImageSet>(set).assign(ImageMath::Scalar<double>(value)); }

	/// A SmallProblem whose b is cone-beam data of `frames` frames, with a step solver on it.
	struct OSRun
	{
		// The comma expression turns b into cone-beam data before the solver's constructor sees
		// the problem. With `frames` frames and `subsetSize` frames per subset, an iteration has
		// frames / subsetSize subsets: 6 and 2 give 3.
		explicit OSRun(int frames, int subsetSize, int iterations, float initValue = 0.0f)
			: p(frames)
			, solver((Utils::makeConeBeamData(*p.b), p.problem), initValue)
		{
			solver.p_subsetSize.setValue(subsetSize);
			solver.p_maxIterations.setValue(iterations);
		}
		// The order of these two members matters: the solver refers to the problem inside p, so p
		// must be constructed first and destroyed last.
		SmallProblem p;
		StepSolver solver;
	};
}

// The coefficient is (t_k - 1) / t_{k+1}. It is 0 for t = 1, and for t = 1.618034 it is 0.618034 /
// 2.193527 = 0.281754. Each round feeds nextT back in, so an error in the recursion would also
// show in the later table entries.
TEST(NesterovStep, CoefficientsFollowTheMomentumSequence)
{
	const double coefficients[] = {0.0, 0.281754, 0.434043, 0.531064, 0.598779, 0.648923};
	const double ts[] = {1.0, 1.618034, 2.193527, 2.749791, 3.294880, 3.832601};
	double t = 1.0;
	for (size_t k = 0; k < std::size(coefficients); ++k)
	{
		EXPECT_NEAR(t, ts[k], 1e-6) << k;
		EXPECT_NEAR(NesterovStep::coefficient(t), coefficients[k], 1e-6) << k;
		// t_{k+1} solves t_{k+1}^2 - t_{k+1} = t_k^2.
		const double next = NesterovStep::nextT(t);
		EXPECT_NEAR(next * next - next, t * t, 1e-12);
		t = next;
	}
}

TEST(NesterovStep, ExtrapolatesBetweenTheSubsetsOfOneIteration)
{
	// Each subset step sets x to the next value of `steps`; the handler then extrapolates.
	const double steps[] = {1.0, 2.0, 4.0, 7.0, 11.0, 16.0, 22.0, 29.0};
	// The first extrapolation uses t = 1, whose coefficient is 0 and changes nothing. The first
	// visible ones therefore belong to the second and third values of t: c1 = 0.281754 and c2 =
	// 0.434043.
	const double c1 = NesterovStep::coefficient(NesterovStep::nextT(1.0));
	const double c2 = NesterovStep::coefficient(NesterovStep::nextT(NesterovStep::nextT(1.0)));
	struct Case
	{
		int subsets;
		int iterations;
		bool nesterov;
		std::vector<double> seen; ///< x after each subset
	};
	// The differences are taken between the plain subset results, not the extrapolated ones. The
	// third subset gives 4 + 0.281754 * 2 = 4.5635, and the fourth gives 7 + 0.434043 * (7 - 4) =
	// 8.3021, where the 4 is the value before extrapolation.
	const Case cases[] = {
	    {4, 1, false, {1, 2, 4, 7}},
	    {4, 1, true, {1, 2, 4 + c1 * (4 - 2), 7 + c2 * (7 - 4)}},
	    // The momentum restarts with every iteration: the second iteration starts recording again.
	    {4, 2, true, {1, 2, 4 + c1 * 2, 7 + c2 * 3, 11, 16, 22 + c1 * 6, 29 + c2 * 7}},
	    // One subset per iteration: never extrapolated.
	    {1, 3, true, {1, 2, 4}},
	};
	for (const Case& c : cases)
	{
		// There are always 4 frames, so a subset size of 4 / subsets yields the wanted number of
		// subsets per iteration.
		OSRun run(4, 4 / c.subsets, c.iterations);
		run.solver.p_nesterov.setValue(c.nesterov);
		SharedImageSet& x = run.solver.problem().currentSolution();
		size_t calls = 0;
		run.solver.step = [&](const Selection&) {
			// `calls` runs on over the iterations, so the second iteration continues with 11
			// instead of repeating 1. The step overwrites x completely, hence an extrapolated
			// value never leaks into the next subset's result.
			fill(x, steps[calls++]);
			return Status::Success;
		};
		std::vector<double> seen;
		// The callback is appended after the solver's own handlers and so sees x once the momentum
		// has been applied. Since the step makes x uniform, one voxel stands for all.
		run.solver.addEventHandler(std::make_unique<CallbackHandler>(EventHandler::PostSubIteration, [&](SharedImageSet& s) { seen.push_back(valueAt(s, 0, 1, 1)); }));
		EXPECT_EQ(run.solver.solve(), Status::Success);
		ASSERT_EQ(seen.size(), c.seen.size()) << c.subsets << " " << c.nesterov;
		for (size_t k = 0; k < seen.size(); ++k)
			EXPECT_NEAR(seen[k], c.seen[k], 1e-5) << c.subsets << " subsets, iterations " << c.iterations << ", step " << k;
	}
}

TEST(Initializer, FillsTheDefaultValueIntoSelectedImagesInsideTheirMasks)
{
	struct Case
	{
		float initValue;
		Initializer::Initialization mode;
	};
	// The volume starts at 5, so the second case shows that a default value of 0 is really written
	// and not taken for "nothing to do". The third shows that mode None leaves even selected
	// images alone.
	for (const Case c : {Case{1.0f, Initializer::Default}, Case{0.0f, Initializer::Default}, Case{1.0f, Initializer::None}})
	{
		SmallProblem p;
		StepSolver solver(p.problem, c.initValue);
		auto x = TestSupport::makeSet<float>(3, 4, 3, 2, 1, [](int, int, int, int, int) { return 5.0; });
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(4, 3, 2));
		mask->setValue(Eigen::Vector3i(1, 2, 1), 1);
		mask->setValue(Eigen::Vector3i(3, 0, 0), 1);
		// The three frames cover the three situations: frame 0 is selected without a mask and is
		// filled completely, frame 1 is selected and filled only where its mask is set, and frame
		// 2 has no selection and stays at 5.
		x->setMask(1, mask);
		x->setSelection(Selection(std::vector<int>{0, 1}));

		Initializer handler(solver);
		handler.p_initialization.setValue(c.mode);
		// The handler is called directly with a Start event, so no solver iteration can alter x.
		// The -1 entries stand where an event within the iterations carries its iteration and
		// subset numbers.
		handler.compute(*x, {EventHandler::Start, -1, -1}, nullptr, Selection());
		const float v = c.mode == Initializer::None ? 5.0f : c.initValue;
		for (int z = 0; z < 2; ++z)
			for (int y = 0; y < 3; ++y)
				for (int i = 0; i < 4; ++i)
				{
					EXPECT_EQ(valueAt(*x, 0, i, y, z), v);
					EXPECT_EQ(valueAt(*x, 1, i, y, z), mask->maskValue(Eigen::Vector3i(i, y, z)) ? v : 5.0f) << i << " " << y << " " << z;
					EXPECT_EQ(valueAt(*x, 2, i, y, z), 5.0f) << "unselected image";
				}
	}
}

TEST(PositivityHandler, ClearsNegativeVoxelsOfSelectedImagesOnly)
{
	// The values sit on both sides of zero. 1e-30 is still representable in float, so it must
	// survive while -1e-30 must go: the cut is at zero, without a tolerance.
	const std::vector<double> values = {-2.5, -0.0, 0.0, 1e-30, -1e-30, 3.0};
	auto x = TestSupport::makeSet<float>(2, 6, 1, 1, 1, [&](int, int i, int, int, int) { return values[static_cast<size_t>(i)]; });
	x->setSelection(Selection(std::vector<int>{1}));
	PositivityHandler handler;
	handler.compute(*x, {EventHandler::End, -1, -1}, nullptr, Selection());
	for (int i = 0; i < 6; ++i)
	{
		EXPECT_EQ(valueAt(*x, 0, i), static_cast<float>(values[static_cast<size_t>(i)])) << "unselected image";
		// The comparison accepts -0.0 as well, because it compares equal to 0. The sign of a zero
		// result is left open.
		EXPECT_GE(valueAt(*x, 1, i), 0.0f) << i;
		if (values[static_cast<size_t>(i)] > 0)
		{
			EXPECT_EQ(valueAt(*x, 1, i), static_cast<float>(values[static_cast<size_t>(i)])) << i;
		}
	}
}

TEST(LoggingHandler, RecordsTheObjectiveOverAllFramesWhenEnabled)
{
	for (bool enabled : {false, true})
	{
		OSRun run(6, 2, 2);
		auto& logging = run.solver.handler<LoggingHandler>();
		logging.p_enableLogging.setValue(enabled);
		// A full explicit selection is set so that two things can be told apart: b has no
		// selection while a value is logged, and the caller's selection is back after the solve.
		run.p.b->setSelection(Selection(std::vector<int>{0, 1, 2, 3, 4, 5}));
		int signals = 0;
		bool bSelectedNothing = true;
		// The slot runs during the solve, at the moment a value is logged. That is the only time
		// the temporary selection of b can be observed, so the result is collected in a flag and
		// checked afterwards.
		auto link = logging.signalValueLogged.connect([&] {
			++signals;
			bSelectedNothing = bSelectedNothing && run.p.b->selection().isNone();
		});
		EXPECT_EQ(run.solver.solve(), Status::Success);
		EXPECT_EQ(run.p.b->selection(), Selection(std::vector<int>{0, 1, 2, 3, 4, 5}));
		if (!enabled)
		{
			EXPECT_TRUE(logging.objectiveValues.empty());
			EXPECT_EQ(signals, 0);
			continue;
		}
		// Start, 2 iterations of 3 subsets and their ends, end.
		ASSERT_EQ(logging.objectiveValues.size(), 10u);
		// One signal per recorded value: 1 at the start, 2 * (3 + 1) for the subsets and iteration
		// ends, and 1 at the end make 10.
		EXPECT_EQ(signals, 10);
		EXPECT_TRUE(bSelectedNothing);
		// x starts at 0, so the first value is 1/2 |b|^2 over all six frames (b_i = i).
		EXPECT_NEAR(logging.objectiveValues.front(), 0.5 * 55.0, 1e-4);
		run.solver.solve();
		EXPECT_EQ(logging.objectiveValues.size(), 20u) << "values accumulate over solves";
		link->disconnect();
	}
}

TEST(StandardHandlers, EventHandlerBlockCarriesTheDefaults)
{
	SmallProblem p;
	StepSolver solver(p.problem);
	// Handlers write their parameters only while they are enabled. Without the crop switched on,
	// cropRadius and cropFanMode would be missing from the block.
	solver.p_cropFan.setValue(true);
	Properties saved;
	solver.configuration(&saved);
	const Properties* block = saved.subProperties("EventHandler");
	ASSERT_TRUE(block);
	struct Case
	{
		const char* key;
		double value;       ///< -1: not in the block
		const char* values; ///< the "values" attribute; null for none
	};
	// The number is the position in the list of names: cropFanMode 1 is BOTH in "NONE, BOTH,
	// TOPONLY, BOTTOMONLY". The last entry is absent because this problem has no total-variation
	// term and its handler is therefore disabled.
	const Case cases[] = {{"initialization", 0, "Default,None"},
	                      {"cropRadius", 0.9, nullptr},
	                      {"cropFanMode", 1, "NONE, BOTH, TOPONLY, BOTTOMONLY"},
	                      {"memoryManagement", 0, "AlwaysUploadToGL,StreamToGL"},
	                      {"numAdsPocsIterations", -1, nullptr}};
	// Both flags start as true, the opposite of what is expected, so the later checks pass only if
	// the block really supplied false.
	bool logging = true, loggingDefault = true;
	EXPECT_TRUE(block->param("enable logging", logging));
	EXPECT_TRUE(block->paramDefault("enable logging", loggingDefault));
	EXPECT_FALSE(logging);
	EXPECT_FALSE(loggingDefault);
	for (const Case& c : cases)
	{
		if (c.value < 0)
		{
			EXPECT_FALSE(block->hasParam(c.key)) << c.key << " belongs to a disabled handler";
			continue;
		}
		double value = -1, defaultValue = -1;
		EXPECT_TRUE(block->param(c.key, value)) << c.key;
		EXPECT_TRUE(block->paramDefault(c.key, defaultValue)) << c.key;
		EXPECT_EQ(value, c.value) << c.key;
		EXPECT_EQ(defaultValue, c.value) << c.key;
		std::string values;
		for (const auto& a : block->paramAttributes(c.key))
			if (a.key == "values")
				values = a.value;
		EXPECT_EQ(values, c.values ? c.values : "") << c.key;
		EXPECT_EQ(static_cast<int>(block->paramType(c.key)), c.values ? 8 : 0) << c.key;
	}

	// A mode outside the four is not taken from a configuration.
	Properties config;
	// The four modes are numbered 0 to 3, so 4 is the first value out of range. The handler must
	// keep BOTH, the mode it had before.
	config.addSubProperties("EventHandler")->setParam("cropFanMode", 4);
	Log::Capture log;
	solver.configure(&config);
	EXPECT_EQ(solver.handler<CropFanEventHandler>().p_cropFanMode.value(), CropFanModes::BOTH);
}

TEST(CropFanEventHandler, CropsAtTheEndOrReportsWhyNot)
{
	struct Case
	{
		const char* name;
		int frames; ///< of the measured projections; -1 for none at all
		bool metadata;
		const char* error; ///< expected error fragment; null when the crop applies
	};
	const Case cases[] = {{"orbit", 12, true, nullptr},
	                      {"no metadata", 12, false, "Projections don't have ConeBeamMetadata"},
	                      {"one frame", 1, true, "Field-of-view crop skipped"},
	                      {"no projections", -1, true, "no measured projections"}};
	for (const Case& c : cases)
	{
		// 16 voxels of 15 mm make a cube with 240 mm edges. All voxels are 2, so an untouched
		// volume sums to 2 * 4096 = 8192 and any crop lowers the sum.
		ImageDescriptor d(PixelType::Float, 16, 16, 16);
		d.spacing = Eigen::Vector3d::Constant(15.0);
		auto x = TestSupport::makeSet(1, d, 0.0, [](int, int, int, int) { return 2.0; });
		std::unique_ptr<SharedImageSet> b;
		if (c.frames > 0)
		{
			b = TestSets::projectionSet(c.frames);
			// The geometry is reached through the metadata component, so it has to be set before
			// the case without metadata removes all components.
			ConeBeamMetadata::get(*b)->geometry() = TestSets::circularGeometry(360.0);
			if (!c.metadata)
				b->components().clear();
		}
		// Both problems are always built, since the solver keeps a reference to the chosen one and
		// it must live as long as the solver. Without projections x merely fills the place of b
		// here, and the solver receives `withoutB`.
		LeastSquaresProblem withB(*x, nullptr, b ? *b : *x);
		OptimizationProblem withoutB(*x, static_cast<Functional*>(nullptr), std::vector<OptimizationProblem::RegTerm>{});
		StepSolver solver(b ? static_cast<OptimizationProblem&>(withB) : withoutB);
		// With no iterations and no initialisation, only the handlers at the start and end of the
		// solve run. The crop is then the sole thing that can change the sum.
		solver.p_maxIterations.setValue(0);
		solver.p_cropFan.setValue(true);
		solver.handler<Initializer>().p_initialization.setValue(Initializer::None);
		Log::Capture log;
		solver.solve();
		const double sum = ImageMath::Array<SharedImageSet>(*x).sum()(0);
		if (!c.error)
		{
			EXPECT_TRUE(log.entries("", Log::Error).empty()) << c.name;
			// The 240 mm cube reaches past the 216 mm crop radius and the cone.
			EXPECT_LT(sum, 2.0 * 16 * 16 * 16) << c.name;
			EXPECT_GT(sum, 0.0) << c.name;
			continue;
		}
		EXPECT_EQ(sum, 2.0 * 16 * 16 * 16) << c.name << ": the volume stays as it was";
		// A skipped crop has to say why exactly once. Further errors from the same solve would
		// fail here as well.
		ASSERT_EQ(log.entries("", Log::Error).size(), 1u) << c.name;
		EXPECT_NE(log.entries("", Log::Error).front().message.find(c.error), std::string::npos) << c.name;
	}
}

// Each step moves x along the total-variation gradient by weight times reference norm, whatever
// the gradient's own size. The reference is the norm of x at the first iteration of a solve and is
// kept for the remaining ones.
TEST(AsdPocs, StepsHaveTheLengthOfTheWeightedReferenceNorm)
{
	auto x = TestSupport::makeSet<float>(1, 6, 5, 4, 1, [](int, int i, int j, int k, int) { return std::sin(0.7 * i + 1.3 * j * j - 0.4 * k) + 0.1 * i * k; });
	auto b = TestSupport::makeSet<float>(3, 1, 1, 1, 1, [](int i, int, int, int, int) { return i; });
	// The volume has 6 * 5 * 4 = 120 voxels and b has three one-pixel frames, hence a 3 x 120
	// matrix.
	LeastSquaresIsotropicTV problem(*x, std::make_unique<MatrixLinearOperator>(*x, *b, Eigen::MatrixXf::Random(3, 120)), *b);
	// The view has its own list of regularisation terms. The handler switches off the term there,
	// so that it is not applied twice, and the caller's problem stays unchanged.
	OptimizationProblem view(*x, problem.dataTerm(), problem.regTerms());
	Log::Capture log;
	AsdPocs asd(view);
	EXPECT_EQ(log.count("TV regularization detected. Adding ASD-POCS step."), 1u);
	EXPECT_TRUE(asd.enabled());
	EXPECT_FALSE(view.regTerms().front().enabled);
	EXPECT_TRUE(problem.regTerms().front().enabled) << "the caller's problem keeps its term";

	// With a single step per iteration the distance x moves is the length of that step. Several
	// steps may point in different directions, and their lengths would not simply add up to the
	// measured distance.
	asd.p_numAdsPocsIterations.setValue(1);
	const float w = *problem.regTerms().front().weight;
	const double reference = std::sqrt(ImageMath::Array<SharedImageSet>(*x).squaredl2Norm()(0));
	// The second pass starts from the x that the first one changed. Its norm is different, which
	// shows that the reference is not carried over from one solve to the next.
	for (int solve = 0; solve < 2; ++solve)
	{
		asd.compute(*x, {EventHandler::Start, -1, -1}, nullptr, Selection());
		const double solveReference = std::sqrt(ImageMath::Array<SharedImageSet>(*x).squaredl2Norm()(0));
		if (solve == 0)
		{
			EXPECT_EQ(solveReference, reference);
		}
		for (int n = 0; n < 3; ++n)
		{
			// The handler works in place, so the state before the step must be copied to measure
			// how far x moved.
			auto before = x->clone();
			asd.compute(*x, {EventHandler::PostIteration, n, -1}, nullptr, Selection());
			EXPECT_NEAR(asd.referenceNorm(), solveReference, 1e-5 * solveReference) << "measured anew at each solve's first iteration";
			const double step = std::sqrt((ImageMath::Array<SharedImageSet>(*x) - ImageMath::Array<SharedImageSet>(*before)).pow2().sum()(0));
			EXPECT_NEAR(step, w * solveReference, 1e-4 * w * solveReference) << "solve " << solve << " iteration " << n;
		}
	}

	// A cancel request ends the steps before the next one.
	Progress cancelled;
	// The request is made before the call, so not even the first step may be taken, and x must
	// remain identical to its copy.
	cancelled.cancel();
	auto kept = x->clone();
	asd.compute(*x, {EventHandler::PostIteration, 3, -1}, &cancelled, Selection());
	EXPECT_EQ((ImageMath::Array<SharedImageSet>(*x) - ImageMath::Array<SharedImageSet>(*kept)).abs().max()(0), 0.0);

	// An all-zero volume (an iteration on all-zero projections) has no total-variation gradient:
	// no step is taken, and the volume does not turn into NaN.
	fill(*x, 0.0);
	// Three steps are requested, so each of them meets the zero gradient. Scaling a gradient to a
	// given length divides by its norm, which is 0 here.
	asd.p_numAdsPocsIterations.setValue(3);
	asd.compute(*x, {EventHandler::Start, -1, -1}, nullptr, Selection());
	asd.compute(*x, {EventHandler::PostIteration, 0, -1}, nullptr, Selection());
	EXPECT_EQ(ImageMath::Array<SharedImageSet>(*x).abs().max()(0), 0.0) << "NaN or a step";

	// Any other problem leaves the step disabled and the terms alone.
	SmallProblem plain;
	// A second capture is opened for this part, so the message logged for the first problem is not
	// counted again.
	Log::Capture quiet;
	EXPECT_FALSE(AsdPocs(plain.problem).enabled());
	EXPECT_EQ(quiet.count("TV regularization detected. Adding ASD-POCS step."), 0u);
}

class MemoryManagerGl : public Test::GlTest
{
};

TEST_F(MemoryManagerGl, StreamingKeepsExactlyTheSubsetOnTheGpu)
{
	OSRun run(6, 2, 2);
	SharedImageSet& b = *run.p.b;
	// Lists the frames that hold a GPU copy at the moment of the call, in ascending order. It
	// captures b by reference, so it can be called again from inside the solve.
	auto glFrames = [&] {
		std::vector<int> on;
		for (int i = 0; i < b.size(); ++i)
			if (b.get(i)->hasGl())
				on.push_back(i);
		return on;
	};

	// The default policy uploads every frame at the start and keeps them.
	run.solver.p_maxIterations.setValue(0);
	// Zero iterations still run the start of the solve, which is where this policy does its
	// uploads.
	run.solver.solve();
	EXPECT_EQ(glFrames(), (std::vector<int>{0, 1, 2, 3, 4, 5}));

	// Switching acts at the next solve, not inside configure.
	Properties config;
	config.addSubProperties("EventHandler")->setParam("memoryManagement", 1);
	// configure only stores the new policy. The six copies from the previous solve stay on the GPU
	// until the next one starts.
	run.solver.configure(&config);
	EXPECT_EQ(glFrames().size(), 6u);

	run.solver.p_maxIterations.setValue(2);
	std::vector<std::vector<int>> during;
	// The subset step runs after the handlers have prepared the subset, so the frames recorded
	// here are those the solver would really work with.
	run.solver.step = [&](const Selection&) {
		during.push_back(glFrames());
		return Status::Success;
	};
	b.setSelection(Selection(std::vector<int>{0, 1, 2, 3, 4, 5}));
	EXPECT_EQ(run.solver.solve(), Status::Success);
	// Subsets of 2 over 6 frames: {0, 3}, {1, 4}, {2, 5}, in both iterations.
	const std::vector<std::vector<int>> subsets = {{0, 3}, {1, 4}, {2, 5}};
	// Two iterations of three subsets give six records. The modulo below maps the second iteration
	// to the same subsets: record 4 is compared with entry 1, {1, 4}.
	ASSERT_EQ(during.size(), 6u);
	for (size_t k = 0; k < during.size(); ++k)
		EXPECT_EQ(during[k], subsets[k % 3]) << "sub-iteration " << k;
	// Streaming also releases the last subset when the solve ends, and the selection the caller
	// had set on b is restored.
	EXPECT_TRUE(glFrames().empty());
	EXPECT_EQ(b.selection(), Selection(std::vector<int>{0, 1, 2, 3, 4, 5}));

	// Back to uploading: at the next start every frame has a GPU copy again.
	Properties back;
	back.addSubProperties("EventHandler")->setParam("memoryManagement", 0);
	run.solver.configure(&back);
	// Again configure alone uploads nothing. The frames return only with the solve below, although
	// it has no iterations.
	EXPECT_TRUE(glFrames().empty());
	run.solver.p_maxIterations.setValue(0);
	run.solver.solve();
	EXPECT_EQ(glFrames().size(), 6u);
}
