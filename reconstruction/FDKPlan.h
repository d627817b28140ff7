#pragma once
// How an FDK solve holds its data, decided once from sizes and limits before anything is made
// (reconstruction/FDK.h describes the modes): whether b's frames are filtered a window at a time
// (subsets, or a whole set the filter's cache is not to keep that one backprojection pass would
// not take at once) or all at once, and how the normalisation is had: the constant's sums in the
// data's own passes, the weights backprojected on their own before or after the data, or a slab of
// x's slices at a time after the data's passes.
#include <cstdint>
#include <optional>

namespace Kestrion::CT
{
	/// What the plan depends on.
	struct FDKPlanInputs
	{
		bool normalise = true;
		/// Short-scan or offset-detector weights beside the cosine.
		bool additionalWeights = false;
		int subsetSize = 100;
		int filterCacheMaxCost = 0;
		/// b's frame count (selected or not: the windows run over frame indices).
		int frames = 0;
		/// The most frames one backprojection pass of the projector takes; none for a projector
		/// without passes.
		std::optional<int> passFrames;
		/// The size (bytes) of x's one volume where it can be normalised a slab at a time (one
		/// selected float volume without a deformation, where the solve keeps it, with an in-place
		/// last pass); 0 where it cannot.
		std::int64_t slabVolumeBytes = 0;
		/// From which volume size the normalisation is made in slabs.
		std::int64_t slabNormalisationFrom = std::int64_t(256) << 20;
		/// Whether the projector works the backprojection of a plain number out without a pass
		/// over the frames (the processor's, projectors/ProcessorCoverage.h): the constant's sums
		/// in the data's passes would then only slow them down, and the normalisation without
		/// additional weights is made in slabs after them at any size.
		bool constantWithoutPasses = false;
	};

	struct FDKPlan
	{
		enum class Data
		{
			/// Windows of the subset size (no longer than a pass), with sub-iteration events.
			Subsets,
			/// The weighted set filtered at once through the cache and backprojected in one call.
			WholeSet,
			/// A whole set that the cache does not keep, a pass's window at a time.
			WindowedWholeSet
		};
		enum class Normalisation
		{
			None,
			/// The constant's sums added in the data's passes.
			Fused,
			/// The weights backprojected on their own before the data (a small container held).
			WeightsBefore,
			/// The weights backprojected on their own after a whole filtered set that the cache
			/// does not keep is gone.
			WeightsAfter,
			/// After the data, into a slab of x's slices at a time.
			Slabbed
		};
		Data data = Data::Subsets;
		Normalisation normalisation = Normalisation::None;
		/// Frames per window of Subsets and WindowedWholeSet; b's frame count for WholeSet.
		int window = 0;
	};

	FDKPlan planFDK(const FDKPlanInputs& inputs);
}
