#include "reconstruction/FDKPlan.h"

#include <algorithm>

namespace Kestrion::CT
{
	FDKPlan planFDK(const FDKPlanInputs& in)
	{
		FDKPlan plan;
		// A window longer than one backprojection pass saves no pass over the volume (the
		// projector splits it into passes anyway), and every frame of it is held filtered at once
		// as well as regrouped for the pass that reads it.
		const auto window = [&](int n) { return in.passFrames ? std::max(1, std::min(n, *in.passFrames)) : n; };
		if (in.subsetSize >= 1)
		{
			plan.data = FDKPlan::Data::Subsets;
			plan.window = window(std::min(in.subsetSize, in.frames));
		}
		else
		{
			// Held filtered at once, a whole set that the cache is not to keep would take the
			// scan's memory a second time for nothing.
			const int passWindow = window(in.frames);
			const bool windowed = in.filterCacheMaxCost == 0 && passWindow < in.frames;
			plan.data = windowed ? FDKPlan::Data::WindowedWholeSet : FDKPlan::Data::WholeSet;
			plan.window = windowed ? passWindow : in.frames;
		}
		if (!in.normalise)
			plan.normalisation = FDKPlan::Normalisation::None;
		else if (in.slabVolumeBytes > 0 && (in.slabVolumeBytes >= in.slabNormalisationFrom || (in.constantWithoutPasses && !in.additionalWeights)))
			plan.normalisation = FDKPlan::Normalisation::Slabbed;
		else if (!in.additionalWeights)
			plan.normalisation = FDKPlan::Normalisation::Fused;
		// The weights' pass runs while the least else is held: before the windows (a small
		// container), or after a whole filtered set that the cache does not keep.
		else if (plan.data == FDKPlan::Data::WholeSet && in.filterCacheMaxCost == 0)
			plan.normalisation = FDKPlan::Normalisation::WeightsAfter;
		else
			plan.normalisation = FDKPlan::Normalisation::WeightsBefore;
		return plan;
	}
}
