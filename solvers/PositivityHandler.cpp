#include "solvers/PositivityHandler.h"

#include "imagemath/ImageMath.h"

namespace Kestrion::CT
{
	void PositivityHandler::endImpl(SharedImageSet& solution, Event, Progress*)
	{
		ImageMath::Array<SharedImageSet> x(solution);
		x.assign(ImageMath::select(x < 0.0, 0.0, x));
	}
}
