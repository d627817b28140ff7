#pragma once
// Records the objective of the caller's problem at the start of a solve, after every subset and
// every iteration and at the end, while "enable logging" is set, and announces each value. The
// values accumulate over all solves of the solver; a plotting controller reads them when the
// signal fires. The objective is taken over all measured projections: b carries no frame
// selection while it is evaluated and gets its own back afterwards.
#include "frame/sdk/Parameter.h"
#include "frame/sdk/SignalImpl.h"
#include "solvers/EventHandler.h"

#include <vector>

namespace Kestrion::CT
{
	class OptimizationProblem;

	class LoggingHandler : public EventHandler
	{
	public:
		/// The problem must outlive the handler.
		explicit LoggingHandler(OptimizationProblem& problem);
		~LoggingHandler() override;

		/// Records one value when logging is enabled.
		void log(SharedImageSet& solution, Event event, Progress* progress);

		Parameter<bool> p_enableLogging{"enable logging", false, this};
		/// Emitted after each recorded value, on the solver's thread.
		SignalImpl<false> signalValueLogged;
		/// The recorded objective values, in recording order.
		std::vector<double> objectiveValues;

	protected:
		void startImpl(SharedImageSet& solution, Event event, Progress* progress) override { log(solution, event, progress); }
		void postSubIterationImpl(SharedImageSet& solution, Event event, Progress* progress, const Selection&) override { log(solution, event, progress); }
		void postIterationImpl(SharedImageSet& solution, Event event, Progress* progress) override { log(solution, event, progress); }
		void endImpl(SharedImageSet& solution, Event event, Progress* progress) override { log(solution, event, progress); }

	private:
		OptimizationProblem& m_problem;
	};
}
