#include "solvers/StandardEventHandlers.h"

namespace Kestrion::CT
{
	// Stands in until the handler exists: a handler that does nothing keeps the list's positions.
	std::unique_ptr<EventHandler> makeCropFanEventHandler(Solver&) { return std::make_unique<EventHandler>(); }
}
