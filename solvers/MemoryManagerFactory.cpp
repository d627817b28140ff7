#include "solvers/StandardEventHandlers.h"

#include "solvers/MemoryManager.h"

namespace Kestrion::CT
{
	std::unique_ptr<EventHandler> makeMemoryManager(Solver& solver) { return std::make_unique<MemoryManager>(solver); }
}
