/*
 * Replaces the values of a float image set in place by a falling exponential of their position
 * between the set's minimum and maximum, so the order of the values is reversed. The random
 * variant only wraps this operation and changes none of its settings.
 */
#include "ml/XRayUndoLogConversionOperation.h"

#include "imagemath/ImageMath.h"
#include "ml/FullSetSelection.h"

namespace Kestrion::CT
{
	XRayUndoLogConversionOperation::XRayUndoLogConversionOperation()
		: ML::Operation("XRayUndoLogConversionOperation", ML::Operation::NonTargetElements)
	{
	}

	XRayUndoLogConversionOperation::~XRayUndoLogConversionOperation() = default;

	std::shared_ptr<SharedImageSet> XRayUndoLogConversionOperation::processImages(std::shared_ptr<SharedImageSet> images) const
	{
		// The switch is tested before the pixel type, so with the conversion off a set of another
		// type passes through without an error.
		if (inputIsEmptyOrNull(images) || !p_undoLogConversion.value())
			return images;
		// Every frame, not only the focus frame: the exponentials of a non-float frame would be
		// stored as 0 or 1.
		for (const auto& frame : images->frames())
			if (!frame || frame->descriptor().pixelType != PixelType::Float)
				throwOperationError("Input image must be of type float for XRayUndoLogConversionOperation");
		prepareInputForDevice(*images);
		const FullSetSelection everyFrame(*images);

		using namespace ImageMath;
		Array<SharedImageSet> values(*images, false, Nearest, ClampToEdge, {0, 0, 0, 0});
		// Both extremes are reduced to plain numbers before the assignment overwrites the pixels
		// they come from.
		const double maximum = values.max(nullptr, Selection()).maxCoeff();
		const double minimum = values.min(nullptr, Selection()).minCoeff();
		// Without this exit a constant set would divide 0 by 0.
		if (maximum - minimum == 0.0)
			return images;
		// With minimum 0 and maximum 4, the value 0 becomes 1, 2 becomes exp(-0.5) = 0.607 and 4
		// becomes exp(-1) = 0.368.
		if (!values.assign(((-1.0) * (values - minimum) / (maximum - minimum)).exp()))
			throwOperationError("Could not convert the image set");
		return images;
	}

	RandomXRayUndoLogConversionOperation::RandomXRayUndoLogConversionOperation()
		: ML::RandomOperation<XRayUndoLogConversionOperation>("RandomXRayUndoLogConversionOperation", std::make_unique<XRayUndoLogConversionOperation>(), 1.0)
	{
	}

	RandomXRayUndoLogConversionOperation::~RandomXRayUndoLogConversionOperation() = default;

	void RandomXRayUndoLogConversionOperation::randomizeOperation(const ML::DataItem&) {}
}
