#pragma once
// Clears the negative voxels of the selected images of the solution (all when none is selected)
// when a solve ends, whatever the solver's method returned.
#include "solvers/EventHandler.h"

namespace Kestrion::CT
{
	class PositivityHandler : public EventHandler
	{
	protected:
		void endImpl(SharedImageSet& solution, Event event, Progress* progress) override;
	};
}
