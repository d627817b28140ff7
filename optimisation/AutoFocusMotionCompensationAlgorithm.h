#pragma once
// Estimates rigid motion during a cone-beam acquisition from the projections alone. A motion model
// over a few control points gives one rigid transform per frame; each candidate is written into the
// legacy geometry (as per-frame iso-matrices, motion of the object, or as detector poses, motion of
// source and detector), the set is reconstructed coarsely, and the optimiser maximises an image
// measure of the reconstruction (sharpness or total variation) less "regWeight" times the motion
// penalty R: the summed distance that the eight corners of the volume box travel from one frame to
// the next (mm).
//
// Both measures are maximised: blur lowers the sharpness, and on the test phantom it lowers the
// total variation of a reconstruction as well.
//
// After the run the best motion the optimiser reports is written into the geometry. The frame
// parameters as they were at the start of the last compute are kept: resetTrajectory puts them back
// and then sets no motion (one identity key frame per frame, or identity detector poses). The model
// follows the frame count at each compute. A set in per-frame form is refused; a run in which no
// reconstruction succeeded fails.
//
// Messages go to "CT.AutoFocusMotionCompensation" at level info.
#include "data/ConeBeamFramePars.h"
#include "frame/sdk/Parameter.h"
#include "host/lib/GlImageMetric.h"
#include "host/lib/MotionModel.h"
#include "host/lib/OptimizingAlgorithm.h"
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include <memory>
#include <optional>
#include <vector>

namespace Kestrion::CT
{
	class AutoFocusMotionCompensationAlgorithm : public AlgorithmReconstructionDecorator<OptimizingAlgorithm>
	{
	public:
		enum Mode : int
		{
			Sharpness3D = 0,
			IsotropicTotalVariation = 1
		};
		enum MotionMode : int
		{
			RigidIso = 0,
			RigidSourceDetector = 1
		};

		/// `projections` must be a cone-beam set with frames and outlive the algorithm.
		explicit AutoFocusMotionCompensationAlgorithm(SharedImageSet& projections);
		~AutoFocusMotionCompensationAlgorithm() override;

		/// One cone-beam projection set with frames in the legacy form.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		void compute() override;
		OwningDataList takeOutput() override { return {}; }
		std::shared_ptr<Optimizer> createDefaultOptimizer() const override;
		double evaluate(int n, const double* x, double* gradient) override;

		/// No motion: the model and the geometry back to identities (see above).
		void resetTrajectory();

		/// R of a list of per-frame transforms for a box of the given extent (mm) centred at 0.
		static double motionPenalty(const MotionModel::MatrixList& matrices, const Eigen::Vector3d& extent);

		MotionModel& motionModel() { return *m_model; }
		const GlImageMetric* sharpnessMetric() const { return m_metric.get(); }

		Parameter<Mode> p_mode{"mode", Sharpness3D, this};
		Parameter<MotionMode> p_motionMode{"motionMode", RigidIso, this};
		Parameter<int> p_numControlPoints{"numControlPoints", 5, this};
		Parameter<double> p_regWeight{"regWeight", 0.0, this};
		Parameter<std::vector<bool>> p_poseParameterSelection{"poseParameterSelection", std::vector<bool>{true, true, true, false, false, false}, this};
		Parameter<bool> p_useLastControlPoint{"useLastControlPoint", true, this};
		Parameter<bool> p_blockMode{"blockMode", false, this};
		Parameter<bool> p_optimizeControlPointPosition{"optimizeControlPointPosition", true, this};
		Parameter<bool> p_enableThresholds{"enableThresholds", false, this};
		Parameter<double> p_sharpnessMinIntensity{"sharpnessMinIntensity", 0.0, this};
		Parameter<double> p_sharpnessMaxIntensity{"sharpnessMaxIntensity", 1.0, this};
		Parameter<double> p_sharpnessBorder{"sharpnessBorder", 0.0, this};

	private:
		void setUpMetric();
		/// The model's transforms into the frame parameters, after the motion mode.
		void writeMotion(const MotionModel::MatrixList& matrices);
		double metric(SharedImageSet& volume);

		std::unique_ptr<MotionModel> m_model;
		std::unique_ptr<GlImageMetric> m_metric;
		std::optional<ConeBeamFramePars> m_savedFramePars;
		std::vector<std::shared_ptr<SignalConnection>> m_metricConnections;
	};
}
