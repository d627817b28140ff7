#pragma once
// Filtered backprojection of a least-squares problem A x = b with a cone-beam projector A: every
// projection is multiplied by the isocentre pixel size s, the cosine of the ray angle and, on
// request, the short-scan (Parker) and offset-detector (Wang) weights, filtered row by row with a
// ramp kernel, backprojected through A's adjoint and accumulated into x with the factor pi / N (N
// selected frames). With "normalize" the volume is then divided, voxel by voxel, by the
// backprojection of the weights alone times 1 / N, which takes out the redundancy of the chosen
// weights (a short scan's), the frames that miss the voxel (truncated coverage) and the
// projector's ray density at the isocentre. The weights are backprojected with the density at the
// isocentre's depth (CBCTProjector::setIsocentreDensity), not at the voxel's: the data need the
// distance weight of their density, and weights backprojected with it too would take its mean over
// the orbit out again, so that a full scan read low off the axis by about 1.5 (r / SID)^2.
//
// Two modes, which give the same volume:
//  - subsets ("subsetSize" >= 1): consecutive windows of frame indices are weighted, filtered into
//    a small container and backprojected one window at a time, so only a window of filtered
//    frames exists at once. A window is the subset size, but no longer than one pass of the
//    projector's backprojection (CBCTProjector::backprojectionPassFrames): a longer one saves no
//    pass over the volume and holds more frames filtered at once;
//  - whole set ("subsetSize" < 1): the weighted set is filtered at once through the filter's cache
//    and backprojected in one call. The cache entry is keyed by everything the filtered set
//    depends on (kernel taps, weights and scale, frames, selection, geometry), so a change of the
//    kernel, the geometry or the weights between two solves filters anew. Where the cache is not
//    to keep the set ("filterCacheMaxCost" 0) and one pass of the projector takes fewer frames
//    than b has, the set is filtered and backprojected a pass's window at a time instead, as in
//    subset mode but without sub-iteration events: the first window writes x, the others add to
//    it, so that a whole filtered scan is never held beside b.
// Which of them runs, and how the normalisation below is had, is decided once before the solve
// makes anything, from sizes and limits alone (reconstruction/FDKPlan.h).
//
// The projector reads plain leaves of the filtered frames, so that it can sample them in place; in
// whole-set mode it also writes a float x in place, and the scale pi / N joins the last pass over
// x. Without additional weights the normalisation is the backprojection of the constant 1, which
// the projector adds into its own volume in the data's passes
// (CBCTProjector::applyAdjointAndConstant), so it costs no pass of its own; that volume is made
// first, in both modes, and is freed before x is handed out. A large volume (one float volume on
// the GPU from 256 MiB, see setSlabNormalisationFrom) gets no second volume of sums: its data's
// passes backproject the data alone, and afterwards, once the projector's pass storage is freed,
// the weights (with or without additional weights) are backprojected into the sums of one slab of
// x's slices at a time (128 MiB of them), that slab of x is normalised in place and its sums are
// freed. That costs a pass of the weights on their own, but keeps the peak at the projections, x,
// a pass's frames and then a slab. Where the projector backprojects on the processor, the
// constant's backprojection needs no pass over the frames (projectors/ProcessorCoverage.h, a
// fraction of the data's passes): there a volume of any size without additional weights is
// normalised so, and its data's passes add no sums.
// The last pass over x (the normalisation, or the pending scale) reads and writes each voxel in
// place on the GPU where x and the sums are float volumes there; elsewhere the expression engine
// evaluates it, against sums of the whole volume. x itself lives on the GPU during the solve: it is
// uploaded from pages given back first where its CPU copy holds only zeros (the initialisation's),
// and its CPU copy gives its pages back once x is uploaded. Where the projector backprojects on
// the processor (CBCTProjector::backprojectsOnProcessor, a software driver's), x, its sums and
// its slabs' sums live in memory alone instead: the projector adds into them in place there, and
// the last pass runs there too, so that no slab of x goes through the driver. Freed heap memory goes back to the
// system after the passes and at the end of the solve. Weights that
// vary over the detector are backprojected on their own, before the subsets, or after a whole
// filtered set that the cache need not keep is gone, a window of frames at a time (the subset
// size, or 100 in whole-set mode), so that only a window of evaluated weights exists at once.
//
// Only b's selected frames (none: all) enter the volume, in both modes. b's selection is the same
// after a solve as before it, whatever the outcome. A frame of b gets its GPU copy when the filter
// reads it (the memory handler does not upload the scan at the start), and once it is filtered that
// copy is dropped where its CPU copy is current (a frame whose newest values live on the GPU keeps
// them there): the solve does not read it again, and a scan held on both sides is most of the peak
// memory. The storage of a dropped copy goes to the next frame's (GL::TextureRecycler).
#include "frame/sdk/Parameter.h"
#include "host/core/SignalConnection.h"
#include "host/lib/ImageDescriptor.h"
#include "solvers/Solver.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace Kestrion::CT
{
	class GlFourierFilter1D;
	template <class Filter>
	class LRUCacheMixin;
	class ConvolutionFilter;
	class LinearResidual;
	struct FDKPlan;

	class FDK : public Solver, public SignalReceiver
	{
	public:
		static constexpr const char* factoryName = "FDK";

		enum AdditionalWeights : int
		{
			None = 0,
			Parker = 1,
			Wang = 2,
			ParkerWang = 3
		};

		explicit FDK(OptimizationProblem& problem);
		~FDK() override;

		/// A linear gradient, no regularisation term, and a cone-beam projector as the data term's operator.
		static bool isCompatible(const OptimizationProblem& problem);

		/// The solver's settings, then the ramp filter's from the sub-block "Filter" when present.
		void configure(const Properties* properties) override;
		/// The solver's settings and the sub-block "Filter" with the kernel choice.
		void configuration(Properties* properties) const override;

		float defaultInitValue() const override { return 0.0f; }

		GlFourierFilter1D& rampFilter() { return *m_rampFilter; }
		LRUCacheMixin<ConvolutionFilter>& convolutionFilter() { return *m_filter; }

		/// The size (bytes) of x's image from which the normalisation is made a slab of slices at a
		/// time after the data's passes instead of in a second volume beside x: below it the memory
		/// saved does not pay for the weights' pass of their own. 256 MiB unless set.
		void setSlabNormalisationFrom(std::int64_t bytes) { m_slabNormalisationFrom = bytes; }
		/// The size (bytes) of one slab's sums then (at least a slice). 128 MiB unless set.
		void setNormalisationSlabBytes(std::int64_t bytes) { m_normalisationSlabBytes = bytes; }

		Parameter<int> p_subsetSize{"subsetSize", 100, this};
		Parameter<int> p_filterCacheMaxCost{"filterCacheMaxCost", 0, this};
		Parameter<AdditionalWeights> p_additionalWeights{"additionalWeights", None, this};
		Parameter<bool> p_normalize{"normalize", true, this};

	protected:
		Status solveImpl(Progress* progress) override;

	private:
		struct Solve;
		/// b's geometry, selection and source distances, the filter's kernel and the weights.
		Status check(Solve& solve, std::optional<ImageDescriptor>& frame);
		/// The size of x's volume where it can be normalised a slab at a time, 0 where it cannot
		/// (FDKPlanInputs::slabVolumeBytes).
		std::int64_t slabVolumeBytes(const Solve& solve) const;
		/// The solve as the plan has it: the data's mode, the normalisation, the last pass over x.
		Status run(Solve& solve, const FDKPlan& plan, Progress* progress);
		Status solveWholeSet(Solve& solve, Progress* progress, double scale, double& pending);
		Status solveWindowedWholeSet(Solve& solve, Progress* progress, int window, double scale, double& pending);
		/// Frees the projector's pass storage and normalises (or scales by `pending`) x.
		Status finish(Solve& solve, bool slabbed, std::unique_ptr<SharedImageSet>& normalization, double pending);
		/// A volume of sums in x's layout and placement, where x lives.
		std::unique_ptr<SharedImageSet> makeNormalization(const Solve& solve) const;
		/// `normalization` made and the weights backprojected into it.
		Status backprojectNormalization(Solve& solve, std::unique_ptr<SharedImageSet>& normalization) const;
		Status solveSubsets(Solve& solve, Progress* progress, int n, double scale);
		/// Filters and backprojects b's selected frames a window of n frame indices at a time, the
		/// first window's backprojection with `firstUpdate` (null: it overwrites x), the others'
		/// with `update`; with `subIterationEvents` the memory handler hears of every window.
		Status solveWindows(Solve& solve, Progress* progress, int n, const ImageMath::ExprBase* firstUpdate, const ImageMath::ExprBase* update,
		                    bool subIterationEvents);
		/// Adds the backprojection of the chosen weights alone to `normalization`.
		Status backprojectWeights(Solve& solve, SharedImageSet& normalization) const;
		/// x := scale x N / w slab by slab, w the weights' backprojection into that slab alone.
		Status normaliseInSlabs(Solve& solve, double scale, int frames) const;

		LinearResidual* m_residual = nullptr;
		std::unique_ptr<GlFourierFilter1D> m_rampFilter;
		std::unique_ptr<LRUCacheMixin<ConvolutionFilter>> m_filter;
		std::int64_t m_slabNormalisationFrom = std::int64_t(256) << 20;
		std::int64_t m_normalisationSlabBytes = std::int64_t(128) << 20;
	};
}
