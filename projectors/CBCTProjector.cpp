#include "projectors/CBCTProjector.h"

#include "host/lib/SharedImageSet.h"
#include "imagemath/ImageMath.h"
#include "imagemath/PolyWrapper.h"
#include "imagemath/Scalar.h"
#include "operators/OutputUpdate.h"

#include <algorithm>

namespace Kestrion::CT
{
	Status CBCTProjector::applyAdjointAndConstant(const ImageMath::ExprBase& input, const SharedImageSet& in, SharedImageSet& out, SharedImageSet& sums,
	                                              const ImageMath::ExprBase* update) const
	{
		// The data keep the voxel's density; only the constant's sums follow setIsocentreDensity.
		const bool isocentre = isocentreDensity();
		setIsocentreDensity(false);
		const Status status = applyAdjoint(input, in, out, update);
		setIsocentreDensity(isocentre);
		if (status != Status::Success)
			return status;
		const auto add = ImageMath::makePoly(ImageMath::SetLeaf(&sums, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0}) +
		                                     ImageMath::Variable(std::max(1, detail::channelCount(sums))));
		return applyAdjoint(ImageMath::Scalar<double>(1.0), in, sums, add.get());
	}
}
