#pragma once
// Reduces metal artifacts in a cone-beam projection set by filling the shadows of metal. The set is
// reconstructed with the embedded reconstruction; voxels above "metalThreshold" (in that
// reconstruction, or in a prior volume given as second input) are metal. For each frame the metal
// indicator is forward-projected; where a ray crossed metal the frame's trace mask is 1. The mask
// is closed and dilated ("morphologicalOpSize"), the trace is filled row by row on the GPU by
// linear interpolation between the nearest pixels outside it, and a band around it (the trace
// dilated by 10 pixels) is smoothed with a Gaussian of "gaussianKernelSize" (default 5 pixels) to
// blend the fill in. Metal on a face of the reconstruction volume is reported as a warning: metal
// beyond the volume is not found and keeps its shadow.
// The corrected projections are not reconstructed again.
//
// Outputs (takeOutput, in this order): a copy of the reconstruction carrying a mask that is 0 in
// metal and 1 elsewhere ("Reconstruction with its metal masked"); the inpainted copy of the
// projections, not in place ("Projections with the metal traces inpainted"); the 0/1 metal traces
// before morphology, one float frame per projection ("Metal traces", with "outputProjectionMasks").
//
// "metalThreshold" 0 logs "The threshold is not manually specified" and changes nothing (status
// 1). Failures after the reconstruction started (status 1, or 2 for a prior volume on another
// grid; a log line in "CT.MetalArtifactReduction") leave nothing to hand over, also not what an
// earlier run left: a failed reconstruction, a prior volume on another grid than the reconstruction (refused, not resampled), a failed forward
// projection and an inpainting pass that does not build. A cancelled run stops between frames with
// status Cancelled: frames from the cancelled one on keep their input values.
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"
#include "host/lib/Progress.h"
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include <memory>

namespace Kestrion::CT
{
	class MetalArtifactReduction : public AlgorithmReconstructionDecorator<Algorithm>
	{
	public:
		/// `projections` (a cone-beam set with frames) and `prior` (may be null) must outlive the algorithm.
		MetalArtifactReduction(SharedImageSet& projections, SharedImageSet* prior = nullptr);
		~MetalArtifactReduction() override;

		/// One cone-beam projection set with frames of one size, optionally with one volume.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void compute() override;
		OwningDataList takeOutput() override;

		/// Seconds spent by the last compute per step, summed over the frames (for benchmarks).
		struct Timings
		{
			double reconstruction = 0, forwardProjection = 0, morphology = 0, inpainting = 0, smoothing = 0;
			int frames = 0;
		};
		const Timings& timings() const { return m_timings; }

		Parameter<bool> p_inPlace{"inPlace", false, this};
		Parameter<double> p_metalThreshold{"metalThreshold", 0.0, this};
		/// 5: wider kernels smooth the metal-free neighbourhood's own curvature into the fill.
		Parameter<int> p_gaussianKernelSize{"gaussianKernelSize", 5, this};
		Parameter<int> p_morphologicalOpSize{"morphologicalOpSize", 3, this};
		Parameter<bool> p_outputProjectionMasks{"outputProjectionMasks", false, this};

	private:
		/// The frame loop over the working set; status Success, Cancelled or Error.
		int inpaint(Progress::Task& task, SharedImageSet& working, const SharedImageSet& domain, const ImageMath::ExprBase& metal);
		/// Forgets the owned sets of a run that failed after its reconstruction.
		void dropOutputs();

		SharedImageSet* m_prior;
		std::unique_ptr<SharedImageSet> m_reconstruction;
		std::unique_ptr<SharedImageSet> m_corrected;
		std::unique_ptr<SharedImageSet> m_projectionMasks;
		Timings m_timings;
	};
}
