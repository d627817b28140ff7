/*
 * Subtracts the air value from a CT set and multiplies the result by a border weight in one
 * expression that overwrites the caller's images; the pointer returned is the one passed in.
 */
#include "ml/SmoothCTEdgesOperation.h"

#include "imagemath/Coordinates.h"
#include "imagemath/ImageMath.h"
#include "ml/FullSetSelection.h"

namespace Kestrion::CT
{
	SmoothCTEdgesOperation::SmoothCTEdgesOperation()
		: ML::Operation("SmoothCTEdgesOperation", ML::Operation::NonTargetElements)
	{
	}

	SmoothCTEdgesOperation::~SmoothCTEdgesOperation() = default;

	std::shared_ptr<SharedImageSet> SmoothCTEdgesOperation::processImages(std::shared_ptr<SharedImageSet> images) const
	{
		if (inputIsEmptyOrNull(images))
			return images;
		prepareInputForDevice(*images);
		const FullSetSelection everyFrame(*images);

		using namespace ImageMath;
		// Chebyshev distance from the centre in texture units: 0 in the middle, 0.5 on the faces.
		const auto distance = (makeCoordinates(*images, TextureCoordinates) - 0.5).abs().channelMax();
		// A voxel at distance 0.475 gets (0.5 - 0.475) / 0.05 = 0.5; up to distance 0.45 the
		// quotient is at least 1 and is clamped to 1.
		const auto weight = min(max((0.5 - distance) / 0.05, 0.0), 1.0);
		Array<SharedImageSet> values(*images);
		// Air is subtracted before weighting, so the border fades to 0, the value air itself now
		// has.
		if (!values.assign((values - static_cast<double>(p_airValue.value())) * weight))
			throwOperationError("Could not smooth the borders of the image set");
		return images;
	}
}
