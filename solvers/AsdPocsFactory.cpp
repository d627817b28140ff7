#include "solvers/StandardEventHandlers.h"

#include "solvers/AsdPocs.h"

namespace Kestrion::CT
{
	std::unique_ptr<EventHandler> makeAsdPocs(OptimizationProblem& problemView) { return std::make_unique<AsdPocs>(problemView); }
}
