#include "solvers/StandardEventHandlers.h"

#include "solvers/LoggingHandler.h"

namespace Kestrion::CT
{
	std::unique_ptr<EventHandler> makeLoggingHandler(OptimizationProblem& problem) { return std::make_unique<LoggingHandler>(problem); }
}
