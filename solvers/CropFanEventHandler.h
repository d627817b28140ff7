#pragma once
// Crops the solution to the field of view of the measured projections when a solve ends: every
// selected image (all when none is selected) is multiplied by the crop leaf built from the
// projections' orbit and the focus image's placement, so voxels the cone beam never saw become 0.
//
// The crop is skipped, with an error in the log and the solution unchanged, when the problem has
// no measured projections, they carry no cone-beam metadata, their geometry does not determine
// an orbit, or the mode is not one of the four.
#include "frame/sdk/Parameter.h"
#include "solvers/CropFanModes.h"
#include "solvers/EventHandler.h"

namespace Kestrion::CT
{
	class Solver;

	class CropFanEventHandler : public EventHandler
	{
	public:
		/// The solver must outlive the handler (it owns it).
		explicit CropFanEventHandler(const Solver& solver);
		~CropFanEventHandler() override;

		/// Radius factor of the crop; 0 switches the radius condition off.
		Parameter<double> p_cropRadius{"cropRadius", 0.9, this};
		Parameter<CropFanModes::CropFanMode> p_cropFanMode{"cropFanMode", CropFanModes::BOTH, this};

	protected:
		void endImpl(SharedImageSet& solution, Event event, Progress* progress) override;

	private:
		const Solver& m_solver;
	};
}
