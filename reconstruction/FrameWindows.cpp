/*
 * Checks a backprojection solver's inputs and drives its frame loop. A solver first asks for the
 * projector and the measured projections and must test the pair for null, then passes the
 * projections, a container and a body to the window walk. During each call of the body, the
 * projections and the container select the same frames, so the body can fill the container from
 * one and backproject it without handling indices.
 */
#include "reconstruction/FrameWindows.h"

#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "projectors/CBCTProjector.h"
#include "solvers/LinearResidual.h"

#include <algorithm>
#include <vector>

namespace Kestrion::CT::detail
{
	std::pair<const CBCTProjector*, const SharedImageSet*> backprojectionInputs(const LinearResidual* residual, const char* solver, const char* category)
	{
		const auto* A = residual ? dynamic_cast<const CBCTProjector*>(residual->A()) : nullptr;
		if (!A || !residual->b())
		{
			Log::log(Log::Error, category, std::string("Problem not suitable for ") + solver + ".");
			return {nullptr, nullptr};
		}
		if (!Utils::isConeBeamData(*residual->b()))
		{
			Log::log(Log::Error, category, std::string("Input to ") + solver + " solver must have ConeBeamData type");
			return {nullptr, nullptr};
		}
		return {A, residual->b()};
	}

	Status forEachFrameWindow(const SharedImageSet& b, const SparseSharedImageSet& container, int n, Progress* progress,
	                          const std::function<Status(const Selection&)>& body)
	{
		const int frameCount = b.size();
		if (n < 1 || frameCount < 1)
			return Status::Success;
		const Selection selected = b.selection();
		// Rounded up so that a shorter last window is kept: 250 frames with n = 100 give 3
		// windows, the last one covering frames 200 to 249.
		const int windows = (frameCount + n - 1) / n;
		Progress::Task task(progress, "Reconstructing...", windows);
		for (int k = 0; k < windows; ++k)
		{
			std::vector<int> frames;
			for (int i = k * n; i < std::min((k + 1) * n, frameCount); ++i)
				if (selected.isSelected(i, Selection::NoneSelectsAll))
					frames.push_back(i);
			if (frames.empty())
				continue;
			const Selection window(frames);
			const auto restore = scopedSelection(&b, window, true, false);
			// The rebinding below is given only the container, so the container's selection must
			// name the window first.
			container.container->setSelection(window);
			updateSparseSharedImageSet(container);
			if (const Status status = body(window); status != Status::Success)
				return status;
			task.setCurrentStep(k);
			if (task.wasCancelled())
				return Status::Cancelled;
		}
		return Status::Success;
	}
}
