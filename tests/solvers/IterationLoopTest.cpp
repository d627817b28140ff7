// The iteration and ordered-subset loops: exact event traces, failing and cancelled steps, the
// frame selection of b restored on every path, the subsets over the selected frames, and bad
// subset sizes and data terms without measured projections.
#include "data/ConeBeamUtils.h"
#include "host/core/LogCapture.h"
#include "host/core/Properties.h"
#include "host/lib/Progress.h"
#include "solvers/IterativeOSSolver.h"
#include "solvers/L2Pow2.h"
#include "tests/solvers/SolverFixtures.h"

#include <algorithm>
#include <set>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	/// An ordered-subset solver whose subset step is the test's; each call narrows b's selection
	/// to the subset, as the real solvers do for their projector passes.
	class ScriptedOSSolver : public IterativeOSSolver
	{
	public:
		explicit ScriptedOSSolver(OptimizationProblem& problem)
			: IterativeOSSolver(problem)
		{
		}
		float defaultInitValue() const override { return 0.0f; }
		using Solver::addEventHandler;

		std::function<Status(int call, const Selection&)> step = [](int, const Selection&) { return Status::Success; };
		int calls = 0;

	protected:
		Status solveImpl(Progress* progress) override
		{
			return runIterations(
			    [this](const Selection& subset) {
				    if (const SharedImageSet* b = measuredProjections())
					    const_cast<SharedImageSet*>(b)->setSelection(subset);
				    return step(calls++, subset);
			    },
			    progress);
		}
	};

	/// A plain iteration solver with a scripted step.
	class ScriptedSolver : public IterativeSolver
	{
	public:
		explicit ScriptedSolver(OptimizationProblem& problem)
			: IterativeSolver(problem)
		{
		}
		float defaultInitValue() const override { return 0.0f; }
		using Solver::addEventHandler;

		std::function<Status(int)> step = [](int) { return Status::Success; };

	protected:
		Status solveImpl(Progress* progress) override { return runIterations(step, progress); }
	};

	/// A cone-beam b of `frames` frames, a solver on it and a recording handler at the end.
	struct SubsetRun
	{
		explicit SubsetRun(int frames, int subsetSize = 2, int iterations = 2)
			: p(frames)
			, solver(p.problem)
		{
			Utils::makeConeBeamData(*p.b);
			solver.p_subsetSize.setValue(subsetSize);
			solver.p_maxIterations.setValue(iterations);
			solver.addEventHandler(std::make_unique<RecordingHandler>(&trace, "r"));
		}
		SmallProblem p;
		ScriptedOSSolver solver;
		std::vector<std::string> trace;
	};

	std::vector<std::string> successfulTrace()
	{
		// 6 frames in subsets of 2: {0, 3}, {1, 4}, {2, 5}.
		std::vector<std::string> t{"r 0 -1 -1"};
		for (int n = 0; n < 2; ++n)
		{
			t.push_back("r 1 " + std::to_string(n) + " -1");
			for (int i = 0; i < 3; ++i)
			{
				const std::string e = std::to_string(n) + " " + std::to_string(i) + " subset " + std::to_string(i);
				t.push_back("r 2 " + e);
				t.push_back("r 3 " + e);
			}
			t.push_back("r 4 " + std::to_string(n) + " -1");
		}
		t.push_back("r 5 -1 -1");
		return t;
	}

	TEST(OrderedSubsetLoop, EventTraceOfEveryPathAndTheSelectionOfB)
	{
		const std::vector<std::string> full = successfulTrace();
		struct Case
		{
			const char* name;
			int failAt;   ///< step call that returns Failed, -1 none
			int cancelAt; ///< step call during which the user cancels, -1 none
			bool cancelBefore;
			Status expected;
			std::vector<std::string> trace;
		};
		auto head = [&](size_t n) {
			std::vector<std::string> t(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
			t.push_back("r 5 -1 -1");
			return t;
		};
		const Case cases[] = {
		    {"success", -1, -1, false, Status::Success, full},
		    // Call 3 is subset 0 of iteration 1: its pre-sub-iteration event and no further step events.
		    {"failing step", 3, -1, false, Status::Failed, head(11)},
		    // Cancelled while subset 1 of iteration 0 runs: that subset ends, the next does not start.
		    {"cancelled inside", -1, 1, false, Status::Cancelled, head(6)},
		    {"cancelled before", -1, -1, true, Status::Cancelled, head(1)},
		};
		for (const Case& c : cases)
		{
			SubsetRun run(6);
			const Selection selected({0, 1, 2, 3, 4, 5});
			run.p.b->setSelection(selected);
			Progress progress;
			if (c.cancelBefore)
				progress.cancel();
			run.solver.step = [&](int call, const Selection&) {
				if (call == c.cancelAt)
					progress.cancel();
				return call == c.failAt ? Status::Failed : Status::Success;
			};
			EXPECT_EQ(run.solver.solve(&progress), c.expected) << c.name;
			EXPECT_EQ(run.trace, c.trace) << c.name;
			EXPECT_EQ(run.p.b->selection(), selected) << c.name;
		}
	}

	TEST(IterationLoop, FailingStepEndsTheLoopWithoutItsPostIterationEvent)
	{
		SmallProblem p;
		p.b->setSelection(Selection({1}));
		ScriptedSolver solver(p.problem);
		std::vector<std::string> trace;
		solver.addEventHandler(std::make_unique<RecordingHandler>(&trace, "r"));
		int calls = 0;
		solver.step = [&](int n) {
			++calls;
			p.b->setSelection(Selection());
			return n == 1 ? Status::Failed : Status::Success;
		};
		EXPECT_EQ(solver.solve(nullptr), Status::Failed);
		EXPECT_EQ(trace, (std::vector<std::string>{"r 0 -1 -1", "r 1 0 -1", "r 4 0 -1", "r 1 1 -1", "r 5 -1 -1"}));
		EXPECT_EQ(p.b->selection(), Selection({1}));

		trace.clear();
		calls = 0;
		solver.p_maxIterations.setValue(0);
		EXPECT_EQ(solver.solve(nullptr), Status::Success);
		EXPECT_EQ(calls, 0);
		EXPECT_EQ(trace, (std::vector<std::string>{"r 0 -1 -1", "r 5 -1 -1"}));
	}

	std::vector<std::vector<int>> subsetFrames(const std::vector<Selection>& subsets, int n)
	{
		std::vector<std::vector<int>> frames;
		for (const Selection& s : subsets)
			frames.push_back(s.indices(n));
		return frames;
	}

	TEST(OrderedSubsetLoop, SubsetsCoverTheSelectedFramesOnce)
	{
		struct Case
		{
			const char* name;
			int frames, size;
			std::vector<int> selected; ///< empty: none selected (all frames)
			size_t subsets, largest;
		};
		std::vector<int> gaps{1, 3, 4};
		for (int i = 7; i < 60; i += 2)
			gaps.push_back(i);
		std::vector<int> block;
		for (int i = 20; i < 60; ++i)
			block.push_back(i);
		const Case cases[] = {
		    {"360 / 10", 360, 10, {}, 36, 10},
		    {"100 / 30", 100, 30, {}, 4, 25},
		    {"100 / 150", 100, 150, {}, 1, 100},
		    {"100 / 100", 100, 100, {}, 1, 100},
		    {"negative size", 100, -1, {}, 1, 100},
		    {"selected block", 100, 10, block, 4, 10},
		    {"selection with gaps", 60, 5, gaps, 6, 5},
		};
		for (const Case& c : cases)
		{
			SubsetRun run(c.frames, c.size);
			if (!c.selected.empty())
				run.p.b->setSelection(Selection(c.selected));
			const auto frames = subsetFrames(run.solver.createSubSetSelection(run.p.b.get()), c.frames);
			ASSERT_EQ(frames.size(), c.subsets) << c.name;
			std::vector<int> all;
			size_t largest = 0;
			for (const auto& f : frames)
			{
				all.insert(all.end(), f.begin(), f.end());
				largest = std::max(largest, f.size());
			}
			std::sort(all.begin(), all.end());
			std::vector<int> expected = c.selected;
			if (expected.empty())
				for (int i = 0; i < c.frames; ++i)
					expected.push_back(i);
			EXPECT_EQ(all, expected) << c.name;
			EXPECT_EQ(largest, c.largest) << c.name;
		}

		// Interleaved: subset 0 is every 36th frame, the next subset starts half way.
		SubsetRun run(360, 10);
		const auto frames = subsetFrames(run.solver.createSubSetSelection(run.p.b.get()), 360);
		std::vector<int> comb;
		for (int i = 0; i < 360; i += 36)
			comb.push_back(i);
		EXPECT_EQ(frames[0], comb);
		EXPECT_EQ(frames[1].front(), 18);
	}

	TEST(OrderedSubsetLoop, PlainImageSetsGetOneSubsetWithOneWarningPerSolve)
	{
		SmallProblem p(50);
		ScriptedOSSolver solver(p.problem);
		solver.p_subsetSize.setValue(10);
		std::vector<int> sizes;
		solver.step = [&](int, const Selection& s) {
			sizes.push_back(s.indices(50, Selection::NoneSelectsAll).size());
			return Status::Success;
		};
		Log::Capture capture;
		EXPECT_EQ(solver.solve(nullptr), Status::Success);
		EXPECT_EQ(sizes, std::vector<int>(5, 50));
		EXPECT_EQ(capture.count("Warning: subsets only supported for ConeBeamData"), 1u);
	}

	TEST(OrderedSubsetLoop, BadSetupFailsBeforeAnyIteration)
	{
		// A subset size of 0 from a configuration, and a data term without measured projections.
		SmallProblem p(6);
		Utils::makeConeBeamData(*p.b);
		L2Pow2 noB(std::make_unique<MatrixLinearOperator>(*p.x, *p.b, p.matrix), nullptr);
		OptimizationProblem withoutB(*p.x, &noB, {});
		struct Case
		{
			const char* name;
			OptimizationProblem& problem;
			int size;
			const char* message;
		};
		const Case cases[] = {
		    {"size 0", p.problem, 0, "Invalid subset size 0: a subset holds at least one frame."},
		    {"no b", withoutB, 2, "Ordered subsets need the measured projections of the data term."},
		};
		for (const Case& c : cases)
		{
			ScriptedOSSolver solver(c.problem);
			Properties config;
			config.setParam("subsetSize", c.size);
			solver.configure(&config);
			std::vector<std::string> trace;
			solver.addEventHandler(std::make_unique<RecordingHandler>(&trace, "r"));
			Log::Capture capture;
			EXPECT_EQ(solver.solve(nullptr), Status::Invalid) << c.name;
			EXPECT_EQ(solver.calls, 0) << c.name;
			EXPECT_EQ(trace, (std::vector<std::string>{"r 0 -1 -1", "r 5 -1 -1"})) << c.name;
			EXPECT_EQ(capture.count(c.message), 1u) << c.name;
		}

		// The plain iteration loop needs no b.
		ScriptedSolver plain(withoutB);
		EXPECT_EQ(plain.solve(nullptr), Status::Success);
	}

	TEST(OrderedSubsetLoop, ParametersAndAddedHandlers)
	{
		SmallProblem p(40);
		ScriptedOSSolver solver(p.problem);
		EXPECT_EQ(solver.p_subsetSize.attribute("min"), "1");
		EXPECT_EQ(solver.p_subsetSize.attribute("max"), "40");
		EXPECT_EQ(solver.p_subsetSize.attribute("label"), "Subset size");
		// Five standard handlers, then the Nesterov step (following `nesterov`) and the ASD-POCS step.
		ASSERT_EQ(solver.eventHandlers().size(), 7u);
		EXPECT_FALSE(solver.eventHandlers()[5]->enabled());

		Properties config;
		config.setParam("subSetSize", 4);
		config.setParam("nesterov", true);
		Log::Capture capture;
		solver.configure(&config);
		EXPECT_EQ(solver.p_subsetSize.value(), 4);
		EXPECT_EQ(capture.count("Using deprecated parameter name 'subSetSize'. Please use: 'subsetSize' instead."), 1u);
		EXPECT_TRUE(solver.eventHandlers()[5]->enabled());
	}
}
