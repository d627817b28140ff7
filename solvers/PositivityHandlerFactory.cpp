#include "solvers/StandardEventHandlers.h"

#include "solvers/PositivityHandler.h"

namespace Kestrion::CT
{
	std::unique_ptr<EventHandler> makePositivityHandler() { return std::make_unique<PositivityHandler>(); }
}
