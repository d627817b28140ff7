/*
 * At the end of a solve, multiplies the solution in place by a 0/1 field-of-view mask derived from
 * the solver's measured projections. Each precondition is tested before the mask is assigned, so
 * an early return leaves the solution as it was.
 */
#include "solvers/CropFanEventHandler.h"

#include "data/ConeBeamMetadata.h"
#include "host/core/Log.h"
#include "imagemath/ImageMath.h"
#include "solvers/CropFan.h"
#include "solvers/HandlerParameters.h"
#include "solvers/Solver.h"

namespace Kestrion::CT
{
	CropFanEventHandler::CropFanEventHandler(const Solver& solver)
		: m_solver(solver)
	{
		makeEnumeration(p_cropFanMode, CropFanModes::cropFanModeNames);
	}

	CropFanEventHandler::~CropFanEventHandler() = default;

	void CropFanEventHandler::endImpl(SharedImageSet& solution, Event, Progress*)
	{
		const SharedImageSet* b = detail::measuredProjections(m_solver.problem());
		if (!b)
		{
			Log::log(Log::Error, "", "Field-of-view crop skipped: the problem has no measured projections.");
			return;
		}
		if (!ConeBeamMetadata::get(*b))
		{
			Log::log(Log::Error, "", "Projections don't have ConeBeamMetadata");
			return;
		}
		// Without a focus image the mask has no placement; this exit writes no log entry.
		const SharedImage* focus = solution.get(-1);
		if (!focus)
			return;
		const CropFanModes::CropFanMode mode = p_cropFanMode.value();
		// NONE passes this test, so the mask is still built and multiplied in for it.
		if (mode < CropFanModes::NONE || mode > CropFanModes::BOTTOMONLY)
		{
			Log::log(Log::Error, "", "Field-of-view crop skipped: unknown crop mode " + std::to_string(static_cast<int>(mode)) + ".");
			return;
		}
		const CropFan leaf(*b, focus->descriptorWorld(), mode, p_cropRadius.value());
		if (!leaf.checkGeometry())
			return;
		ImageMath::Array<SharedImageSet> x(solution);
		x.assign(x * leaf);
	}
}
