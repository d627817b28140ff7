#include "solvers/StandardEventHandlers.h"

#include "solvers/CropFanEventHandler.h"

namespace Kestrion::CT
{
	std::unique_ptr<EventHandler> makeCropFanEventHandler(Solver& solver) { return std::make_unique<CropFanEventHandler>(solver); }
}
