// The solver base: start and end events around the method on every path, dispatch by event type,
// targeted handlers, the standard handler list with its enable links, and the "EventHandler"
// configuration block.
#include "host/core/Properties.h"
#include "host/lib/Progress.h"
#include "operators/MatrixLinearOperator.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/SolverRegistration.h"
#include "tests/solvers/SolverFixtures.h"

#include <algorithm>

using namespace Kestrion;
using namespace Kestrion::CT;
using namespace Kestrion::Test;

namespace
{
	/// A solver whose method only returns a chosen status.
	class FixedStatusSolver : public Solver
	{
	public:
		explicit FixedStatusSolver(OptimizationProblem& problem)
			: Solver(problem)
		{
		}
		float defaultInitValue() const override { return 0.0f; }
		using Solver::addEventHandler;
		using Solver::linkEnabled;

		Status result = Status::Success;
		int runs = 0;

	protected:
		Status solveImpl(Progress*) override
		{
			++runs;
			return result;
		}
	};

	TEST(Solver, StartAndEndEventsBracketTheMethodOnEveryPath)
	{
		SmallProblem p;
		for (Status result : {Status::Success, Status::Failed, Status::Cancelled, Status::Invalid})
		{
			FixedStatusSolver solver(p.problem);
			std::vector<std::string> trace;
			auto& first = static_cast<RecordingHandler&>(solver.addEventHandler(std::make_unique<RecordingHandler>(&trace, "a")));
			auto& off = static_cast<RecordingHandler&>(solver.addEventHandler(std::make_unique<RecordingHandler>(&trace, "off")));
			solver.addEventHandler(std::make_unique<RecordingHandler>(&trace, "b"));
			off.setEnabled(false);
			solver.result = result;
			EXPECT_EQ(solver.solve(nullptr), result);
			EXPECT_EQ(solver.runs, 1);
			EXPECT_EQ(trace, (std::vector<std::string>{"a 0 -1 -1", "b 0 -1 -1", "a 5 -1 -1", "b 5 -1 -1"}));
			EXPECT_EQ(first.solutionSeen, &p.problem.currentSolution());
		}
	}

	TEST(EventHandler, DispatchesKnownTypesOnly)
	{
		std::vector<std::string> trace;
		RecordingHandler handler(&trace, "h");
		auto x = TestSupport::makeSet<float>(1, 2, 2, 1, 1, [](int, int, int, int, int) { return 0.0; });
		for (int type : {-1, 0, 1, 2, 3, 4, 5, 6})
			handler.compute(*x, EventHandler::Event{type, 7, 8}, nullptr, Selection({1, 2}));
		EXPECT_EQ(trace, (std::vector<std::string>{"h 0 7 8", "h 1 7 8", "h 2 7 8 subset 1", "h 3 7 8 subset 1", "h 4 7 8", "h 5 7 8"}));
		handler.setEnabled(false);
		handler.compute(*x, EventHandler::Event{0, -1, -1}, nullptr, Selection());
		EXPECT_EQ(trace.size(), 6u);
	}

	/// Counts how often its target fires.
	class CountingTarget : public EventHandlerWithTarget
	{
	public:
		using EventHandlerWithTarget::EventHandlerWithTarget;
		int fired = 0;

	protected:
		void computeEvent(SharedImageSet&, Progress*) override { ++fired; }
	};

	TEST(EventHandler, TargetedHandlerFiresOnlyAtItsEvent)
	{
		auto x = TestSupport::makeSet<float>(1, 2, 2, 1, 1, [](int, int, int, int, int) { return 0.0; });
		// The events of two solves of 4 iterations of 2 subsets.
		std::vector<EventHandler::Event> events;
		for (int solve = 0; solve < 2; ++solve)
		{
			events.push_back({0, -1, -1});
			for (int n = 0; n < 4; ++n)
			{
				events.push_back({1, n, -1});
				for (int i = 0; i < 2; ++i)
				{
					events.push_back({2, n, i});
					events.push_back({3, n, i});
				}
				events.push_back({4, n, -1});
			}
			events.push_back({5, -1, -1});
		}
		struct Case
		{
			EventHandler::Event target;
			int expected;
		};
		const Case cases[] = {
		    {{2, 3, 1}, 2}, {{0, 7, 7}, 2}, {{5, 3, 3}, 2}, {{1, 2, -1}, 2}, {{4, 0, 5}, 2}, {{3, 9, 0}, 0}, {{1, -1, -1}, 0},
		};
		for (const Case& c : cases)
		{
			CountingTarget handler(c.target);
			for (const EventHandler::Event& e : events)
				handler.compute(*x, e, nullptr, Selection());
			EXPECT_EQ(handler.fired, c.expected) << c.target.type << " " << c.target.iteration << " " << c.target.subIteration;
		}
	}

	TEST(Solver, StandardHandlersFollowTheirParameters)
	{
		SmallProblem p;
		FixedStatusSolver solver(p.problem);
		const auto& handlers = solver.eventHandlers();
		ASSERT_EQ(handlers.size(), 5u);
		auto flags = [&] {
			std::vector<bool> on;
			for (const auto& h : handlers)
				on.push_back(h->enabled());
			return on;
		};
		// Initialisation, crop, logging, positivity, memory manager.
		EXPECT_EQ(flags(), (std::vector<bool>{true, false, true, false, true}));
		solver.p_forcePositivity.setValue(true);
		EXPECT_EQ(flags(), (std::vector<bool>{true, false, true, true, true}));
		Properties config;
		config.setParam("cropFan", true);
		config.setParam("forcePositivity", false);
		solver.configure(&config);
		EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, false, true}));
	}

	TEST(Solver, EnabledHandlersShareTheEventHandlerBlock)
	{
		SmallProblem p;
		FixedStatusSolver solver(p.problem);
		auto& level = static_cast<SettingHandler&>(solver.addEventHandler(std::make_unique<SettingHandler>("level", 1)));
		auto& depth = static_cast<SettingHandler&>(solver.addEventHandler(std::make_unique<SettingHandler>("depth", 2)));
		Parameter<bool> depthOn("depthOn", false, &solver);
		solver.linkEnabled(depthOn, depth);
		EXPECT_FALSE(depth.enabled());

		// A handler switched on by the solver's own parameter reads its settings in the same call.
		Properties config;
		config.setParam("depthOn", true);
		Properties* block = config.addSubProperties("EventHandler");
		block->setParam("level", 5);
		block->setParam("depth", 6);
		solver.configure(&config);
		EXPECT_TRUE(depth.enabled());
		EXPECT_EQ(level.p_value.value(), 5);
		EXPECT_EQ(depth.p_value.value(), 6);

		// A missing block leaves the settings; a disabled handler writes nothing.
		Properties noBlock;
		noBlock.setParam("depthOn", false);
		solver.configure(&noBlock);
		EXPECT_FALSE(depth.enabled());
		EXPECT_EQ(depth.p_value.value(), 6);
		Properties saved;
		solver.configuration(&saved);
		bool crop = true;
		EXPECT_TRUE(saved.param("cropFan", crop));
		EXPECT_FALSE(crop);
		const Properties* written = saved.subProperties("EventHandler");
		ASSERT_TRUE(written);
		EXPECT_TRUE(written->hasParam("level"));
		EXPECT_FALSE(written->hasParam("depth"));
	}

	/// Accepts problems with a linear gradient.
	class LinearOnlySolver : public FixedStatusSolver
	{
	public:
		using FixedStatusSolver::FixedStatusSolver;
		static bool isCompatible(const OptimizationProblem& problem) { return detail::hasLinearGradient(problem); }
	};

	TEST(Solver, RegisteredSolversAreMadeAndOfferedByTheirPredicate)
	{
		registerSolver<LinearOnlySolver>("LinearOnlyTestSolver");
		auto& factory = Singleton<SolverFactory>::instance();
		SmallProblem p;
		StatisticallyWeightedLeastSquaresProblem weighted(*p.x, std::make_unique<MatrixLinearOperator>(*p.x, *p.b, p.matrix), *p.b);
		auto solver = factory.create("LinearOnlyTestSolver", p.problem);
		ASSERT_TRUE(dynamic_cast<LinearOnlySolver*>(solver.get()));
		EXPECT_EQ(&solver->problem().currentSolution(), p.x.get());
		EXPECT_TRUE(factory.isCompatible("LinearOnlyTestSolver", p.problem));
		EXPECT_FALSE(factory.isCompatible("LinearOnlyTestSolver", weighted));
		const auto names = factory.compatibleTypes(weighted);
		EXPECT_EQ(std::count(names.begin(), names.end(), "LinearOnlyTestSolver"), 0);
	}
}
