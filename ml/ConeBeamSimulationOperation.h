#pragma once
// Turns the CT volume of a training sample into simulated X-ray projections. The acquisition is a
// geometry preset of the cone-beam simulation with the operation's detector size, frame count,
// image size, detector rotation and pose offsets; the main volume (the first admitted, non-target
// image element with a 3D image) is forward-projected on the GPU, and the other admitted 3D
// elements of the item go through the same acquisition: further volumes as their own projections,
// label maps as one binary mask channel per entry of "label_values", key points as their image
// points (world mm of the frame images, z = 0). "direction_field_name" adds, per frame, the
// in-plane directions of the volume axes (plain and squared as complex numbers). The projections
// replace their sources ("replace") or join them with the suffix "_xray".
//
// Projections hold line integrals of the volume shifted to minimum 0, or with
// "log_converted_projections" false exp(-p / max p) (1.0 for a set of only zero integrals).
//
// Every rejection leaves the item unchanged: nothing is written into it before every projection
// has been made. A failing projector rejects the item ("Failed to compute x-ray") rather than
// handing out frames it did not write.
//
// The GPU projector (with its compiled programs) is made once and serves every later item; it is
// bound to the operation's own placeholder sets, never to the sets of one call. Needs the caller's
// current OpenGL context, also when the operation is destroyed.
#include "host/ml/Operation.h"
#include "host/lib/SharedImageSet.h"
#include "ml/AdvancedParameter.h"
#include "ml/RandomOperation.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Kestrion::CT
{
	class GlCBCTProjector;
	class ConeBeamGeometry;

	class ConeBeamSimulationOperation : public ML::Operation
	{
	public:
		/// Largest frame side and frame count a configuration may ask for.
		static constexpr int maxFrameSide = 8192;
		static constexpr int maxFrames = 2048;

		ConeBeamSimulationOperation();
		~ConeBeamSimulationOperation() override;

		void process(ML::DataItem& item) override;
		using ML::Operation::process;

		/// Reads the parameters, then refuses values that cannot describe an acquisition
		/// (ParamException): sizes or frame counts outside [1, maxFrameSide] or [1, maxFrames],
		/// detector sizes that are not positive, non-finite offsets, a preset outside 0 to 7.
		bool configure(const Properties& properties) override;
		using ML::Operation::configure;
		/// The check of configure on the current values.
		void validateParameters() const;

		/// Whether the GPU projector has been made (by the first item that reached it).
		bool hasProjector() const { return m_projector != nullptr; }

		ML::AdvancedParameter<std::vector<int>> p_labelValues{"label_values", std::vector<int>{1}, this, ML::Optional};
		ML::AdvancedParameter<double> p_detSizeY{"det_size_y", 500.0, this, ML::Optional, "detSizeY"};
		ML::AdvancedParameter<double> p_detSizeX{"det_size_x", 500.0, this, ML::Optional, "detSizeX"};
		ML::AdvancedParameter<bool> p_detSizeYIsRelative{"detSizeY_is_relative", false, this, ML::Optional};
		ML::AdvancedParameter<Eigen::Vector3d> p_offsetTrans{"offset_trans", Eigen::Vector3d::Zero(), this, ML::Optional};
		ML::AdvancedParameter<Eigen::Vector3d> p_offsetRot{"offset_rot", Eigen::Vector3d::Zero(), this, ML::Optional};
		ML::AdvancedParameter<double> p_detRotation{"det_rotation", 0.0, this, ML::Optional};
		ML::AdvancedParameter<int> p_simulationPreset{"simulation_preset", 4, this, ML::Optional};
		ML::AdvancedParameter<int> p_numFrames{"num_frames", 1, this, ML::Optional};
		ML::AdvancedParameter<int> p_width{"width", 512, this, ML::Optional};
		ML::AdvancedParameter<int> p_height{"height", 512, this, ML::Optional};
		ML::AdvancedParameter<bool> p_replace{"replace", true, this, ML::Optional};
		ML::AdvancedParameter<bool> p_logConvertedProjections{"log_converted_projections", true, this, ML::Optional};
		ML::AdvancedParameter<std::string> p_directionFieldName{"direction_field_name", "", this, ML::Optional};
		ML::AdvancedParameter<std::string> p_keypointsFieldName{"keypoints_field_name", "", this, ML::Optional};

	private:
		/// Line integrals of `volume` minus its minimum into every frame of `projections`, or the
		/// normalised intensities; the projector's status is checked.
		void projectVolume(const SharedImageSet& volume, SharedImageSet& projections);
		/// The binary mask of one label value of `labels` in the acquisition `acquisition`.
		std::unique_ptr<SharedImageSet> projectLabel(const SharedImageSet& labels, int value, const SharedImageSet& acquisition);
		std::shared_ptr<ML::DataElement> projectLabels(const ML::ImageElement& element, const SharedImageSet& acquisition);
		std::shared_ptr<ML::DataElement> projectKeypoints(const ML::KeypointsElement& element, SharedImageSet& acquisition) const;
		std::shared_ptr<ML::DataElement> directionField(const ConeBeamGeometry& geometry) const;
		GlCBCTProjector& projector();

		// The projector's construction sets: empty, owned, outliving it.
		SharedImageSet m_projectorDomain;
		SharedImageSet m_projectorRange;
		std::unique_ptr<GlCBCTProjector> m_projector;
	};

	/// Draws the detector size, detector rotation, pose offsets and log conversion of the wrapped
	/// simulation before every item: ten draws after the gate draw, in a fixed order.
	class RandomConeBeamSimulationOperation : public ML::RandomOperation<ConeBeamSimulationOperation>
	{
	public:
		RandomConeBeamSimulationOperation();
		~RandomConeBeamSimulationOperation() override;

		void randomizeOperation(const ML::DataItem& item) override;
		using ML::RandomOperation<ConeBeamSimulationOperation>::randomizeOperation;

		/// Also refuses ranges whose low bound exceeds the high one, negative half-widths and
		/// detector ranges that are not positive (ParamException).
		bool configure(const Properties& properties) override;
		using ML::RandomOperation<ConeBeamSimulationOperation>::configure;

		ML::AdvancedParameter<Eigen::Vector2d> p_detSizeYRange{"det_size_y_range", Eigen::Vector2d(500.0, 500.0), this, ML::Optional, "detSizeY_range"};
		ML::AdvancedParameter<Eigen::Vector2d> p_detSizeXRange{"det_size_x_range", Eigen::Vector2d(500.0, 500.0), this, ML::Optional, "detSizeX_range"};
		ML::AdvancedParameter<Eigen::Vector3d> p_offsetTransRange{"offset_trans_range", Eigen::Vector3d::Zero(), this, ML::Optional};
		ML::AdvancedParameter<Eigen::Vector3d> p_offsetRotRange{"offset_rot_range", Eigen::Vector3d::Zero(), this, ML::Optional};
		ML::AdvancedParameter<double> p_detRotationAbsRange{"det_rotation_abs_range", 0.0, this, ML::Optional};
		ML::AdvancedParameter<double> p_logConversionProbability{"log_conversion_probability", 1.0, this, ML::Optional};
	};
}
