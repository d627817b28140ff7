#include "solvers/LoggingHandler.h"

#include "data/ConeBeamUtils.h"
#include "host/lib/Selection.h"
#include "solvers/OptimizationProblem.h"

namespace Kestrion::CT
{
	LoggingHandler::LoggingHandler(OptimizationProblem& problem)
		: m_problem(problem)
	{
		objectiveValues.reserve(300);
	}

	LoggingHandler::~LoggingHandler() = default;

	void LoggingHandler::log(SharedImageSet&, Event, Progress*)
	{
		if (!p_enableLogging.value())
			return;
		// A null b leaves nothing to select; the objective is still recorded.
		const auto guard = detail::scopedSelection(detail::measuredProjections(m_problem), Selection(), false, true);
		objectiveValues.push_back(static_cast<double>(m_problem.eval()));
		signalValueLogged.emitSignal();
	}
}
