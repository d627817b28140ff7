#pragma once
// Fusing a caller's output-update expression into an operator that writes its result in partial
// passes (per frame, per summand, per channel block).
//
// checkOutExprAndCreateUpdateExprAndTmpOut decides, once before the first pass:
//   - no update expression: accumulate in the output (first pass writes, later passes add);
//   - the update is the output plus a term linear in the placeholder (splitting case 1) and the
//     caller can apply it per pass: nothing returned, every pass applies the caller's update;
//   - the update does not read the output (case 0): accumulate in the output, apply it at the end;
//   - anything else, or case 1 when forced: accumulate in a temporary output ("Creating temp
//     output." at debug level, category "CT.Utils") and apply the update from it at the end.
// The accumulation expression is target + Variable over the temporary when there is one, else
// over the output.
#include "imagemath/ImageMath.h"

#include <memory>
#include <utility>

namespace Kestrion::CT::detail
{
	using UpdateExprAndTmpOut = std::pair<std::shared_ptr<ImageMath::ExprBase>, std::unique_ptr<SharedImageSet>>;

	UpdateExprAndTmpOut checkOutExprAndCreateUpdateExprAndTmpOut(const ImageMath::ExprBase* update, SharedImageSet& output, int channels,
	                                                               bool force);

	/// Evaluates `update` into every selected frame of `output` with its placeholder standing for
	/// `value`; false when the engine refused it (and logged why).
	bool evalUpdate(const ImageMath::ExprBase& update, SharedImageSet& output, SharedImageSet& value);
	/// Frame i of `update` into `frame`, its placeholder standing for `value`.
	bool evalUpdate(const ImageMath::ExprBase& update, int i, SharedImage& frame, SharedImage& value);
	/// Frame i of `expression` (no placeholder) into `frame`.
	bool evalFrame(const ImageMath::ExprBase& expression, int i, SharedImage& frame);

	/// A set leaf as the operators build them over images: computed values, nearest texels,
	/// clamped to the edge, transparent black border.
	inline ImageMath::ConstSetLeaf readLeaf(const SharedImageSet& set)
	{
		return ImageMath::ConstSetLeaf(&set, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0, 0, 0, 0});
	}

	/// Channel count of a set's current image (0 for an empty set).
	int channelCount(const SharedImageSet& set, int i = -1);

	/// Frame i takes part in an operation on `a` and `b`: selected in both (empty selects all).
	bool selectedInBoth(const SharedImageSet& a, const SharedImageSet& b, int i);
}
