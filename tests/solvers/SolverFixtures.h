#pragma once
// Shared by the solver tests: a small least-squares problem on a dense operator, a handler that
// records the events it receives as text, and a handler with one integer setting.
#include "frame/sdk/Parameter.h"
#include "host/lib/Selection.h"
#include "operators/MatrixLinearOperator.h"
#include "solvers/Initializer.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/Solver.h"
#include "tests/operators/OperatorFixtures.h"

#include <string>
#include <vector>

namespace Kestrion::Test
{
	/// Switches the solver's standard initialiser off, so that a test can see whether the solver
	/// itself left its starting volume as it was.
	inline void keepStartingVolume(CT::Solver& solver)
	{
		for (const auto& handler : solver.eventHandlers())
			if (auto* initializer = dynamic_cast<CT::Initializer*>(handler.get()))
				initializer->p_initialization.setValue(CT::Initializer::None);
	}

	/// x: one 2 x 2 image; b: `frames` frames of 1 x 1; a random dense operator between them.
	struct SmallProblem
	{
		explicit SmallProblem(int frames = 3)
			: x(TestSupport::makeSet<float>(1, 2, 2, 1, 1, [](int, int, int, int, int) { return 0.0; }))
			, b(TestSupport::makeSet<float>(frames, 1, 1, 1, 1, [](int i, int, int, int, int) { return i; }))
			, matrix(Eigen::MatrixXf::Random(frames, 4))
			, problem(*x, std::make_unique<CT::MatrixLinearOperator>(*x, *b, matrix), *b)
		{
		}

		std::unique_ptr<SharedImageSet> x;
		std::unique_ptr<SharedImageSet> b;
		Eigen::MatrixXf matrix;
		CT::LeastSquaresProblem problem;
	};

	/// Appends "name type iteration sub-iteration" per event, and " subset k" with the first
	/// selected frame of the sub-iteration events' subsets.
	class RecordingHandler : public CT::EventHandler
	{
	public:
		RecordingHandler(std::vector<std::string>* trace, std::string name)
			: m_trace(trace)
			, m_name(std::move(name))
		{
		}

		SharedImageSet* solutionSeen = nullptr;
		std::vector<Selection> subsets;

	protected:
		void startImpl(SharedImageSet& x, Event e, Progress*) override { record(x, e, nullptr); }
		void preIterationImpl(SharedImageSet& x, Event e, Progress*) override { record(x, e, nullptr); }
		void preSubIterationImpl(SharedImageSet& x, Event e, Progress*, const Selection& s) override { record(x, e, &s); }
		void postSubIterationImpl(SharedImageSet& x, Event e, Progress*, const Selection& s) override { record(x, e, &s); }
		void postIterationImpl(SharedImageSet& x, Event e, Progress*) override { record(x, e, nullptr); }
		void endImpl(SharedImageSet& x, Event e, Progress*) override { record(x, e, nullptr); }

	private:
		void record(SharedImageSet& x, Event e, const Selection* subset)
		{
			solutionSeen = &x;
			std::string line = m_name + " " + std::to_string(e.type) + " " + std::to_string(e.iteration) + " " + std::to_string(e.subIteration);
			if (subset)
			{
				subsets.push_back(*subset);
				line += " subset " + std::to_string(subset->first());
			}
			m_trace->push_back(line);
		}

		std::vector<std::string>* m_trace;
		std::string m_name;
	};

	/// A handler with one integer parameter of the given name.
	class SettingHandler : public CT::EventHandler
	{
	public:
		SettingHandler(const std::string& name, int value)
			: p_value(name, value, this)
		{
		}
		Parameter<int> p_value;
	};
}
