#pragma once
// Turns log-converted X-ray images (line integrals) back into intensity-like images: the values of
// the whole set are normalised by the set's minimum m and maximum M, then S = exp(-(S - m) / (M - m)),
// so every frame shares one normalisation and the set spans [e^-1, 1]. A constant set stays as it
// is; every image must hold 32-bit floats. With "undo_log_conversion" false the set is left alone.
// The random variant runs it with the wrapper's probability and draws nothing.
#include "host/ml/Operation.h"
#include "ml/AdvancedParameter.h"
#include "ml/RandomOperation.h"

namespace Kestrion::CT
{
	class XRayUndoLogConversionOperation : public ML::Operation
	{
	public:
		XRayUndoLogConversionOperation();
		~XRayUndoLogConversionOperation() override;

		std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> images) const override;

		ML::AdvancedParameter<bool> p_undoLogConversion{"undo_log_conversion", true, this, ML::Optional};
	};

	class RandomXRayUndoLogConversionOperation : public ML::RandomOperation<XRayUndoLogConversionOperation>
	{
	public:
		RandomXRayUndoLogConversionOperation();
		~RandomXRayUndoLogConversionOperation() override;

		void randomizeOperation(const ML::DataItem& item) override;
		using ML::RandomOperation<XRayUndoLogConversionOperation>::randomizeOperation;
	};
}
