// FDK's plan from sizes and limits alone, without a GL context: the data's mode and window and the
// way the normalisation is had, case by case as the solver's description lays them out.
#include "reconstruction/FDKPlan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

using namespace Kestrion::CT;

namespace
{
	constexpr std::int64_t MiB = std::int64_t(1) << 20;

	TEST(FDKPlan, ModesWindowsAndNormalisationFollowSizesAndLimits)
	{
		using Data = FDKPlan::Data;
		using Norm = FDKPlan::Normalisation;
		struct Case
		{
			const char* name;
			bool normalise, weights;
			int subsetSize, cacheCost, frames;
			std::optional<int> passFrames;
			std::int64_t volumeBytes;
			Data data;
			Norm normalisation;
			int window;
		} const cases[] = {
		    {"subsets longer than a pass take a pass's frames", true, false, 100, 0, 360, 30, 64 * MiB, Data::Subsets, Norm::Fused, 30},
		    {"subsets shorter than a pass keep their size", true, false, 10, 0, 360, 30, 64 * MiB, Data::Subsets, Norm::Fused, 10},
		    {"a subset longer than the scan is the scan", true, false, 100, 0, 40, std::nullopt, 64 * MiB, Data::Subsets, Norm::Fused, 40},
		    {"a pass limit below one frame still gives windows of one", true, false, 100, 0, 40, 0, 64 * MiB, Data::Subsets, Norm::Fused, 1},
		    {"whole set the cache keeps", true, false, 0, 5, 360, 30, 64 * MiB, Data::WholeSet, Norm::Fused, 360},
		    {"whole set the cache does not keep, in pass windows", true, false, 0, 0, 360, 30, 64 * MiB, Data::WindowedWholeSet, Norm::Fused, 30},
		    {"whole set that one pass takes", true, false, -1, 0, 360, 360, 64 * MiB, Data::WholeSet, Norm::Fused, 360},
		    {"whole set, projector without passes", true, false, 0, 0, 360, std::nullopt, 64 * MiB, Data::WholeSet, Norm::Fused, 360},
		    {"weights after a whole set the cache drops", true, true, 0, 0, 360, 400, 64 * MiB, Data::WholeSet, Norm::WeightsAfter, 360},
		    {"weights before a whole set the cache keeps", true, true, 0, 5, 360, 30, 64 * MiB, Data::WholeSet, Norm::WeightsBefore, 360},
		    {"weights before pass windows", true, true, 0, 0, 360, 30, 64 * MiB, Data::WindowedWholeSet, Norm::WeightsBefore, 30},
		    {"weights before subsets", true, true, 20, 0, 360, 30, 64 * MiB, Data::Subsets, Norm::WeightsBefore, 20},
		    {"a large volume is normalised in slabs", true, false, 100, 0, 360, 30, 256 * MiB, Data::Subsets, Norm::Slabbed, 30},
		    {"with weights too", true, true, 0, 0, 360, 400, 1024 * MiB, Data::WholeSet, Norm::Slabbed, 360},
		    {"a byte below the size is not", true, false, 100, 0, 360, 30, 256 * MiB - 1, Data::Subsets, Norm::Fused, 30},
		    {"nor a volume that cannot be slabbed", true, true, 100, 0, 360, 30, 0, Data::Subsets, Norm::WeightsBefore, 30},
		    {"no normalisation asked, none made", false, true, 0, 0, 360, 30, 1024 * MiB, Data::WindowedWholeSet, Norm::None, 30},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			FDKPlanInputs in;
			in.normalise = c.normalise;
			in.additionalWeights = c.weights;
			in.subsetSize = c.subsetSize;
			in.filterCacheMaxCost = c.cacheCost;
			in.frames = c.frames;
			in.passFrames = c.passFrames;
			in.slabVolumeBytes = c.volumeBytes;
			in.slabNormalisationFrom = 256 * MiB;
			const FDKPlan plan = planFDK(in);
			EXPECT_EQ(plan.data, c.data);
			EXPECT_EQ(plan.normalisation, c.normalisation);
			EXPECT_EQ(plan.window, c.window);
		}
		// A limit of zero slabs every volume that can be slabbed, and only those.
		FDKPlanInputs small;
		small.frames = 10;
		small.slabNormalisationFrom = 0;
		small.slabVolumeBytes = 4096;
		EXPECT_EQ(planFDK(small).normalisation, FDKPlan::Normalisation::Slabbed);
		small.slabVolumeBytes = 0;
		EXPECT_EQ(planFDK(small).normalisation, FDKPlan::Normalisation::Fused);
		// Where the projector has the constant's backprojection without a pass, a small volume
		// without weights is normalised after the data too; with weights it keeps its own pass,
		// and a volume that cannot be slabbed keeps its sums in the data's passes.
		FDKPlanInputs covered;
		covered.frames = 360;
		covered.passFrames = 30;
		covered.slabVolumeBytes = 64 * MiB;
		covered.constantWithoutPasses = true;
		EXPECT_EQ(planFDK(covered).normalisation, FDKPlan::Normalisation::Slabbed);
		covered.additionalWeights = true;
		EXPECT_EQ(planFDK(covered).normalisation, FDKPlan::Normalisation::WeightsBefore);
		covered.additionalWeights = false;
		covered.slabVolumeBytes = 0;
		EXPECT_EQ(planFDK(covered).normalisation, FDKPlan::Normalisation::Fused);
	}
}
