#include "solvers/StandardEventHandlers.h"

#include "solvers/NesterovStep.h"

namespace Kestrion::CT
{
	std::unique_ptr<EventHandler> makeNesterovStep() { return std::make_unique<NesterovStep>(); }
}
