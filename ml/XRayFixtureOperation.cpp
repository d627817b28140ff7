/*
 * Zeroes the pixels of an image set outside a centred disc, or outside a centred ball when the set
 * holds a volume, writing into the caller's images and returning the same pointer. The random
 * variant owns such an operation and changes only its radius, which the wrapped processImages
 * reads afresh on each call.
 */
#include "ml/XRayFixtureOperation.h"

#include "imagemath/Coordinates.h"
#include "imagemath/ImageMath.h"
#include "ml/FullSetSelection.h"

namespace Kestrion::CT
{
	XRayFixtureOperation::XRayFixtureOperation()
		: ML::Operation("XRayFixtureOperation", ML::Operation::NonTargetElements)
	{
		// A radius of 0 or below keeps no pixel: the whole image would be zeroed.
		p_fixtureRadiusTex.setMinimum(0.0, true);
	}

	XRayFixtureOperation::~XRayFixtureOperation() = default;

	std::shared_ptr<SharedImageSet> XRayFixtureOperation::processImages(std::shared_ptr<SharedImageSet> images) const
	{
		if (inputIsEmptyOrNull(images))
			return images;
		prepareInputForDevice(*images);
		const FullSetSelection everyFrame(*images);

		using namespace ImageMath;
		const double radius = p_fixtureRadiusTex.value();
		Array<SharedImageSet> values(*images, false, Nearest, ClampToEdge, {0, 0, 0, 0});
		const auto centred = makeCoordinates(*images, TextureCoordinates) - 0.5;
		// A 2D image's texture z is 0.5 in every pixel; only the in-plane axes measure its circle.
		bool volumes = false;
		// One frame with more than one slice is enough to have the whole set measured along all
		// three axes; null frames are passed over.
		for (const auto& frame : images->frames())
			volumes = volumes || (frame && frame->descriptor().slices > 1);
		// With radius 0.5, the in-plane position (0.7, 0.9) has length 0.447 and keeps its value,
		// while (0.9, 0.9) has 0.566 and becomes 0.
		const bool done = volumes ? values.assign(select(centred.length() < radius, values, 0.0))
		                          : values.assign(select(centred.head<2>().length() < radius, values, 0.0));
		if (!done)
			throwOperationError("Could not mask the image set");
		return images;
	}

	RandomXRayFixtureOperation::RandomXRayFixtureOperation()
		: ML::RandomOperation<XRayFixtureOperation>("RandomXRayFixtureOperation", std::make_unique<XRayFixtureOperation>(), 1.0)
	{
		setRandomizedParameters({&m_wrapped->p_fixtureRadiusTex});
		p_fixtureRadiusTexRange.setComponentMinimum(0.0, true);
	}

	RandomXRayFixtureOperation::~RandomXRayFixtureOperation() = default;

	void RandomXRayFixtureOperation::randomizeOperation(const ML::DataItem&)
	{
		const Eigen::Vector2d range = p_fixtureRadiusTexRange.value();
		// With equal ends, as in the default range (0.5, 0.5), the radius is fixed.
		m_wrapped->p_fixtureRadiusTex.setValue(randomGenerator().getUniformReal(range[0], range[1]));
	}
}
