#pragma once
// Prepares the starting volume of a solve: on the start event every selected image of the solution
// (all of them when none is selected) is filled with the solver's default starting value, or,
// where the set holds a mask for the image, only the voxels inside the mask. "initialization" None
// keeps the volume as it is, to continue from an earlier result.
#include "frame/sdk/Parameter.h"
#include "solvers/EventHandler.h"

namespace Kestrion::CT
{
	class Solver;

	class Initializer : public EventHandler
	{
	public:
		enum Initialization : std::int32_t
		{
			Default = 0, ///< fill with the solver's default value
			None = 1     ///< leave the volume unchanged
		};

		/// The solver must outlive the handler (it owns it).
		explicit Initializer(const Solver& solver);
		~Initializer() override;

		Parameter<Initialization> p_initialization{"initialization", Default, this};

	protected:
		void startImpl(SharedImageSet& solution, Event event, Progress* progress) override;

	private:
		const Solver& m_solver;
	};
}
