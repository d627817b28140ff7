#pragma once
// The subset walk of the backprojection solvers: b's selected frames (none: all) taken in windows
// of n consecutive frame indices, so that only a window of temporary frames exists at a time.
// For each window that holds a selected frame, b's selection and the container's become the
// window's frames and the container's images are bound to them; b's selection is restored after
// every window, whatever happens. Empty windows cost no progress step and no cancel check.
#include "operators/Status.h"

#include <functional>
#include <utility>

namespace Kestrion
{
	class Progress;
	class Selection;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class CBCTProjector;
	class LinearResidual;
}

namespace Kestrion::CT::detail
{
	struct SparseSharedImageSet;

	/// The cone-beam projector A and the measured projections b of a backprojection solver's
	/// residual; null, with "Problem not suitable for <solver>." or "Input to <solver> solver must
	/// have ConeBeamData type" logged as an error in `category`, when either is unsuitable.
	std::pair<const CBCTProjector*, const SharedImageSet*> backprojectionInputs(const LinearResidual* residual, const char* solver, const char* category);

	/// Runs `body` per window in index order under a progress task "Reconstructing..." of one step
	/// per window; stops at the first status other than Success and returns it, or Cancelled when
	/// the progress was cancelled after a window.
	Status forEachFrameWindow(const SharedImageSet& b, const SparseSharedImageSet& container, int n, Progress* progress,
	                          const std::function<Status(const Selection&)>& body);
}
