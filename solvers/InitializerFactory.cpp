/*
 * Creates the Initializer for callers that know only the EventHandler interface.
 */
#include "solvers/StandardEventHandlers.h"

#include "solvers/Initializer.h"

namespace Kestrion::CT
{
	std::unique_ptr<EventHandler> makeInitializer(Solver& solver) { return std::make_unique<Initializer>(solver); }
}
