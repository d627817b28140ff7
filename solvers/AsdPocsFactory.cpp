#include "solvers/StandardEventHandlers.h"

namespace Kestrion::CT
{
	// Stands in until the handler exists: disabled, as the step is for problems other than
	// isotropic TV.
	std::unique_ptr<EventHandler> makeAsdPocs(OptimizationProblem&)
	{
		auto handler = std::make_unique<EventHandler>();
		handler->setEnabled(false);
		return handler;
	}
}
