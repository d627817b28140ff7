#pragma once
// Refines the seventeen global parameters of a projection set's legacy geometry without a
// calibration phantom: the optimiser varies them, every candidate is written into the geometry,
// the set is reconstructed again by the embedded reconstruction, and the candidate is scored by the
// image measure chosen by "mode": the residual between forward projections of the reconstruction
// and the measured projections, the sharpness or the total variation of the reconstruction, the
// local cross-correlation between projections of the reconstruction and the measured ones, or,
// with a reference volume, the local cross-correlation or the residual between reconstruction and
// reference. The residuals are minimised, the others maximised. The total variation is maximised
// too: a misaligned geometry blurs the reconstruction, and on the phantom of the tests that lowers
// its total variation more than the streaks raise it.
//
// By default three parameters move: detector offset, detector rotation and angle range (the angle
// on a tenth of the scale). "Optimizer/selection" lists the indices of the parameters that move (0
// to 16, in the order of the geometry's parameters). Two pairs are left out of the default on
// purpose. A circular orbit cannot tell the detector offset from the detector shear X: both move
// the rotation axis's image, so when both move the result is reported as that one combination.
// And it does not show the tilt: a tilt is a vertical detector shift plus a shift of the object,
// which only the reconstruction's own cone-beam error reflects, with the optimum of every measure
// away from the true tilt; the tilt is refused as a free parameter. The direction of the optimiser
// follows the mode (or a stored "metric") and is not a setting of its own. After the run the best
// candidate the optimiser reports is written into the geometry. resetGeometry returns to the
// geometry the set had when the algorithm was made.
//
// Refused with status 1 before any evaluation: a set in per-frame form (only the legacy geometry is
// refined), a reference mode without a reference volume, an optimiser of fewer than 17 entries, a
// selection that frees the tilt. A
// candidate whose evaluation fails costs the worst value for the direction; a run in which no
// evaluation succeeded fails and puts the start parameters back.
//
// Messages go to "CT:GeometrySelfCalibration".
#include "host/lib/GlImageMetric.h"
#include "host/lib/SimilarityMeasureWrapper.h"
#include "data/ConeBeamGeometry.h"
#include "frame/sdk/Parameter.h"
#include "host/lib/OptimizingAlgorithm.h"
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include <memory>
#include <optional>
#include <vector>

namespace Kestrion::CT
{
	class GeometrySelfCalibration : public AlgorithmReconstructionDecorator<OptimizingAlgorithm>
	{
	public:
		enum Mode : int
		{
			Residual2D = 0,
			Sharpness3D = 1,
			IsotropicTotalVariation = 2,
			LocalNCC2D = 3,
			LocalNCC3D = 4,
			Residual3D = 5
		};
		static constexpr int kParameterCount = 17;
		static constexpr int kDetectorOffset = 4;
		static constexpr int kDetectorRotation = 5;
		static constexpr int kDetectorShearX = 6;
		static constexpr int kAngleRange = 15;
		static constexpr int kTilt = 16;

		/// `projections` must be a cone-beam set with frames; `reference` (modality CT) may be null.
		GeometrySelfCalibration(SharedImageSet& projections, SharedImageSet* reference);
		~GeometrySelfCalibration() override;

		/// One cone-beam projection set with frames in the legacy form, optionally with a volume.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		void compute() override;
		std::shared_ptr<Optimizer> createDefaultOptimizer() const override;
		double evaluate(int n, const double* x, double* gradient) override;

		/// The geometry of construction time, back into the set's metadata.
		void resetGeometry();

		/// Whether the mode minimises its cost.
		static bool minimises(int mode);

		Parameter<bool> p_debugMode{"debugMode", false, this};
		Parameter<Mode> p_mode{"mode", Residual2D, this};
		Parameter<bool> p_enableThresholds{"enableThresholds", false, this};
		Parameter<double> p_sharpnessMinIntensity{"sharpnessMinIntensity", 0.0, this};
		Parameter<double> p_sharpnessMaxIntensity{"sharpnessMaxIntensity", 1.0, this};
		Parameter<double> p_sharpnessBorder{"sharpnessBorder", 0.0, this};

		const GlImageMetric* sharpnessMetric() const { return m_sharpness.get(); }

	private:
		void buildSharpnessMetric();
		double worst() const;
		double cost(SharedImageSet& volume);

		SharedImageSet* m_reference;
		ConeBeamGeometry m_savedGeometry;
		SimilarityMeasureWrapper m_similarity{SimilarityMeasureWrapper::LocalNormalizedCrossCorrelation};
		std::unique_ptr<GlImageMetric> m_sharpness;
		std::vector<std::shared_ptr<SignalConnection>> m_metricConnections;
		/// A selection given with indices outside the parameters, kept so that the check of the
		/// configuration refuses it instead of the run moving other parameters.
		std::optional<std::vector<int>> m_refusedSelection;
	};
}
