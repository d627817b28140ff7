#pragma once
// Registration of X-ray shots to a CT volume on the GPU: the shots' cone-beam geometry changes
// until digitally reconstructed radiographs (DRRs) of the volume match the shots under an image
// similarity measure. The optimiser proposes parameter vectors; evaluate(n, x, gradient) writes
// each into the geometry, renders the DRRs and returns the cost, a similarity to maximise.
//
// What is optimised: with the legacy geometry, as "parameterMode" chooses,
// - Detector (0, the default): the six detector values (value 2 fixed) of one shot, so the shot's
//   detector moves and the volume's pose stays; with several selected shots one after the other,
//   each on its own (a run with several shots warns: this calibrates detectors, it finds no pose);
// - Iso (1): the six pose values of one shot's key-frame iso-matrix, the volume's pose as that
//   shot alone sees it;
// - Global (2): of the 17 global parameters of the legacy geometry 9 to 14 (the reconstruction
//   offsets, the two reconstruction rotations and the start angle), the volume's pose against all
//   shots at once.
// With per-frame geometry the base class optimises the selected generator's parameters.
//
// A run over the focus shot or the global parameters ends with its similarity in the log; below
// kGoodSimilarity it warns, and a NaN similarity (nothing left to compare) fails the run with
// that reason.
//
// The cost is the mean similarity (SimilarityMeasureWrapper::compute, positive) over the counted
// shots, each against its DRR, times an optional pose penalty. Counted shots are the selected ones
// (every shot when nothing is selected); the focus shot is measured last, and only its measurement
// updates the local similarity image. A cost with no shot to measure is NaN, which optimisers
// treat as a failed evaluation.
//
// DRRs: one shared DRR and measure for every shot, or ("multipleDRRs") one per shot; the latter is
// switched on at construction when the shots differ in layout. A DRR is a float GL image of its
// reference shot's size (halved with "halfResolution"), whose spacing spreads the shot's extent
// over it; with "halfResolution" each shot is compared through the 2 x 2 means of its pixels.
// Row 0 of a DRR is the top of the detector, as in the shots: DRRs are rendered through
// GeometryUtils::matrixGlToImageTopLeft, the matrix every renderer of projection sets uses.
// "useVolumeMatrix" places the volume by its image-to-world matrix; otherwise the volume's image
// coordinates are taken as world coordinates.
//
// DRR masks ("drrMask"): none when off; otherwise an intensity mask that leaves out DRR pixels of
// value 0, or, with "projMask", "drrMode" Full and a mask on the shot, a projection zero mask: the
// shot's mask times (DRR pixel != 0), built for the shot's pixel type (the eight integer and
// floating types; half floats as float; any other type leaves the DRR's mask as it was). With
// "drrMode" Masked the shot's mask is handed to the renderer, which renders nothing outside it.
//
// Settings: the optimiser's under "Optimizer" (hidden, as panels edit it in a dialog of its
// own): written from the default optimiser of the current mode until a run builds it, and given
// ones build it. A change of "parameterMode" releases it, so its settings go back to the new
// mode's defaults unless they are given with the mode.
//
// Every call needs the caller's current GL context. Messages go to "CT.Gl2D3DRegistration".
#include "data/ConeBeamGeometry.h"
#include "frame/sdk/Parameter.h"
#include "frame/sdk/SignalImpl.h"
#include "host/lib/SimilarityMeasureWrapper.h"
#include "optimisation/GeometryGeneratorOptimizingAlgorithm.h"

#include <Eigen/Core>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace Kestrion
{
	class SharedImage;
	class SharedImageSet;
	class Mask;
}

namespace Kestrion::CT
{
	class GlConeBeamForward;
	class SequentialMotion;

	class Gl2D3DRegistration : public GeometryGeneratorOptimizingAlgorithm
	{
	public:
		enum ParameterMode : int
		{
			Detector = 0,
			Iso = 1,
			Global = 2
		};
		enum DRRMode : int
		{
			Full = 0,
			Masked = 1
		};
		using PosePenalty = std::function<double(int, const double*)>;

		/// `shots` must not be null and must outlive the registration.
		explicit Gl2D3DRegistration(SharedImageSet* shots);
		/// Renders `volume`'s representative frame with a renderer of its own.
		Gl2D3DRegistration(SharedImageSet* shots, SharedImageSet* volume);
		/// Renders with the caller's renderer (not owned); there is no volume.
		Gl2D3DRegistration(SharedImageSet* shots, GlConeBeamForward* renderer);
		~Gl2D3DRegistration() override;

		/// Exactly two data items: a projection set of X-ray shots with at least one frame (a set
		/// of several shots preferred over one of a single shot) and a CT volume.
		static bool createCompatible(const DataList& data, Algorithm** out = nullptr);

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		void compute() override;
		/// Empty: the shots' geometry is changed in place.
		OwningDataList takeOutput() override { return {}; }
		std::shared_ptr<Optimizer> createDefaultOptimizer() const override;

		/// The cost of x (written into the geometry first when x is not null and n > 0) times the
		/// pose penalty of x; the gradient is neither read nor written.
		double evaluate(int n, const double* x, double* gradient) override;
		/// The cost of the current geometry, without pose penalty.
		double evaluate();

		/// Whether a run that ends far from a match warns (on by default); a coarse stage whose
		/// result a finer one refines stays quiet.
		void setReportsMisses(bool on) { m_reportsMisses = on; }
		/// Below this similarity (a mean correlation of 0.8) a run counts as a miss.
		static constexpr double kGoodSimilarity = 1.8;

		/// The shots' legacy geometry back to origGeometry (legacy shots only).
		void reset();
		void resetOrigParams();

		SharedImageSet* similarityImage() const { return m_similarityImage.get(); }
		void setLocalSimilarityImage(bool on);
		SequentialMotion* seqMotion() const { return m_seqMotion.get(); }
		const PosePenalty& posePenalty() const { return m_posePenalty; }
		void setPosePenalty(PosePenalty penalty) { m_posePenalty = std::move(penalty); }
		void setWeightImages(const std::vector<SharedImage*>& images);
		/// Configures every further measure like measure 0, then announces a parameter change.
		void similarityMeasureChanged() const;
		/// Makes every measure read its shot image (pixels, mask) again.
		void resetInternalSimilarityImage2();

		// --- DRRs
		/// The DRR serving shot i (-1: the focus shot): the shared one whatever i is, else DRR i;
		/// null for an index without DRR.
		SharedImageSet* drr(int i) const;
		/// Makes the DRR list and the measures fit the layout and the shots.
		void initDrr();
		/// Renders shot i's DRR with the current geometry; null (nothing rendered) without renderer
		/// or DRR.
		SharedImageSet* computeDrr(int i);
		/// As above with the legacy iso-matrix replaced by `iso` for this render; `opposite` renders
		/// in the other intensity convention (line integrals for raw-intensity shots and back).
		SharedImageSet* computeDrr(int i, const Eigen::Matrix4d& iso, bool opposite);
		/// Renews the mask of the DRR serving shot i, then stores `enable` as "drrMask".
		void setDrrZeroMask(bool enable, int i);
		int drrCount() const { return int(m_drrs.size()); }

		GlConeBeamForward* renderer() const { return m_renderer; }
		SharedImageSet& shots() const { return *m_shots; }
		SharedImageSet* volume() const { return m_volume; }

		SignalImpl<false, const SharedImageSet*> signalDrrRemoved;
		SignalImpl<false> signalWeightsChanged;

		Parameter<ParameterMode> p_parameterMode{"parameterMode", Detector, this};
		Parameter<DRRMode> p_drrMode{"drrMode", Masked, this};
		Parameter<bool> p_useVolumeMatrix{"useVolumeMatrix", false, this};
		Parameter<bool> p_projMask{"projMask", false, this};
		Parameter<bool> p_drrMask{"drrMask", false, this};
		Parameter<bool> p_halfResolution{"halfResolution", false, this};
		Parameter<bool> p_singleFrame{"singleFrame", false, this};
		Parameter<bool> p_multipleDRRs{"multipleDRRs", false, this};

		// Read and set by the multi-level registration that nests this one.
		ConeBeamGeometry origGeometry;
		std::vector<std::unique_ptr<SimilarityMeasureWrapper>> similarityMeasures;
		std::vector<SharedImage*> weightImages;

	private:
		void connectReactions();
		/// The similarity of shot s (-1: the focus shot) against its DRR.
		double shotSimilarity(int s);
		int focus() const;
		bool legacy() const;
		/// Whether createDefaultOptimizer can build an optimiser now without complaint.
		bool canMakeOptimizer() const;
		/// Builds DRR i for its reference shot and its measure's image 1.
		void createDrr(int i);
		/// Sets image 1 of measure k to DRR k again, so that it reads the DRR's current mask.
		void refreshImage1(int k);
		/// The shot's mask as a detector mask image for the renderer, cached per mask.
		SharedImage* maskImageFor(int shot);
		void runLegacy();
		/// Logs the similarity of the final geometry, with a warning when it is far from a match;
		/// Error for a NaN similarity, else Success.
		int judgeFinalSimilarity();
		void runSequential(Optimizer& optimizer);

		SharedImageSet* m_shots;
		SharedImageSet* m_volume = nullptr;
		std::unique_ptr<GlConeBeamForward> m_ownedRenderer;
		GlConeBeamForward* m_renderer = nullptr;
		std::vector<std::unique_ptr<SharedImageSet>> m_drrs;
		std::unique_ptr<SharedImageSet> m_similarityImage;
		std::unique_ptr<SequentialMotion> m_seqMotion;
		PosePenalty m_posePenalty;
		std::shared_ptr<const Mask> m_renderMask;
		std::unique_ptr<SharedImage> m_renderMaskImage;
		/// The halved shot each measure reads while "halfResolution" is on.
		std::map<const SimilarityMeasureWrapper*, std::unique_ptr<SharedImage>> m_halfShots;
		bool m_beingDestroyed = false;
		bool m_reportsMisses = true;
	};
}
