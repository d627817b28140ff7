/*
 * Fills the selected images of the solution with one constant when a solve starts, unless the
 * setting asks to keep them.
 */
#include "solvers/Initializer.h"

#include "host/lib/Mask.h"
#include "imagemath/ImageMath.h"
#include "solvers/HandlerParameters.h"
#include "solvers/Solver.h"

namespace Kestrion::CT
{
	Initializer::Initializer(const Solver& solver)
		: m_solver(solver)
	{
		makeEnumeration(p_initialization, "Default,None");
	}

	Initializer::~Initializer() = default;

	void Initializer::startImpl(SharedImageSet& solution, Event, Progress*)
	{
		if (p_initialization.value() == None)
			return;
		// Read at each start, not in the constructor, so the value is the one the solver gives at
		// that moment.
		const ImageMath::Scalar<float> value(m_solver.defaultInitValue());
		const Selection selection = solution.selection();
		for (int i = 0; i < solution.size(); ++i)
		{
			if (!selection.isSelected(i, Selection::NoneSelectsAll))
				continue;
			ImageMath::Array<SharedImage> image(solution.get(i));
			// Outside the mask the select yields the image's own value, so those voxels keep what
			// they held.
			if (const std::shared_ptr<const Mask> mask = solution.mask(i))
				image.assign(ImageMath::select(ImageMath::MaskLeaf<ImageMath::Array<SharedImage>>(image, mask).cast<bool>(), value, image));
			else
				image.assign(value);
		}
	}
}
