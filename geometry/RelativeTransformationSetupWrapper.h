#pragma once
// A rigid transformation that moves another description's frame geometry, and how it is applied.
//
// RelativeTransformationConfig says in which frame the transformation acts ("reference": World,
// before the frame's world-to-detector matrix; Detector, after it) and whether the source stays
// fixed relative to the detector. RelativeTransformationSetupWrapper adds the transformation
// itself, editable either as the raw matrix ("transformation") or as iso-centre parameters (an
// offset, Euler angles in the host Pose convention and a rotation centre). Slots keep both
// descriptions consistent; "useIsoCenterParameters" chooses the master, which alone is shown and
// saved. With reference Detector the matrix is always what is saved.
#include "frame/sdk/Parameter.h"
#include "host/core/Configurable.h"

#include <Eigen/Core>

namespace Kestrion::CT
{
	class RelativeTransformationConfig : public Configurable
	{
	public:
		enum TransformationReference : int
		{
			World = 0,
			Detector = 1
		};

		RelativeTransformationConfig();
		RelativeTransformationConfig(const RelativeTransformationConfig&) = default;
		RelativeTransformationConfig& operator=(const RelativeTransformationConfig&) = default;
		~RelativeTransformationConfig() override = default;

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		/// Moves one frame's geometry (world-to-detector matrix W, source s in detector space) by T:
		/// W := W T for reference World, T W otherwise; unless the source stays fixed relative to
		/// the detector, s follows the world (s := W_new W_old^-1 s, dehomogenised).
		void apply(const Eigen::Matrix4d& T, Eigen::Matrix4d& matrixWorldToDetector, Eigen::Vector3d& locationSourceInDetectorSpace) const;

		Parameter<bool> p_keepSourceFixedRelativeToDetector{"keepSourceFixedRelativeToDetector", true, this};
		Parameter<TransformationReference> p_reference{"reference", World, this};
	};

	namespace detail
	{
		class RelativeTransformationSetupWrapperBase : public RelativeTransformationConfig
		{
		public:
			RelativeTransformationSetupWrapperBase();
			RelativeTransformationSetupWrapperBase(const RelativeTransformationSetupWrapperBase&) = default;
			RelativeTransformationSetupWrapperBase& operator=(const RelativeTransformationSetupWrapperBase&) = default;
			~RelativeTransformationSetupWrapperBase() override = 0;

			void configure(const Properties* p) override;
			void configuration(Properties* p) const override;

			Parameter<bool> p_useIsoCenterParameters{"useIsoCenterParameters", false, this};
			Parameter<Eigen::Vector3d> p_isoCenterOffset{"isoCenterOffset", Eigen::Vector3d::Zero(), this};
			Parameter<Eigen::Vector3d> p_isoRotation{"isoRotation", Eigen::Vector3d::Zero(), this};
			Parameter<Eigen::Vector3d> p_isoRotationCenter{"isoRotationCenter", Eigen::Vector3d::Zero(), this};
			Parameter<Eigen::Matrix4d> p_transformation{"transformation", Eigen::Matrix4d::Identity(), this};

		private:
			/// Whether the iso-centre parameters are read and written (only with reference World).
			bool isoParametersSaved() const;
		};
	}

	class RelativeTransformationSetupWrapper : public detail::RelativeTransformationSetupWrapperBase
	{
	public:
		RelativeTransformationSetupWrapper();
		RelativeTransformationSetupWrapper(const RelativeTransformationSetupWrapper& other);
		RelativeTransformationSetupWrapper(RelativeTransformationSetupWrapper&& other);
		/// Parameter by parameter; the consistency connections of this object stay as they are.
		RelativeTransformationSetupWrapper& operator=(const RelativeTransformationSetupWrapper&) = default;
		RelativeTransformationSetupWrapper& operator=(RelativeTransformationSetupWrapper&& other);
		~RelativeTransformationSetupWrapper() override = default;

	private:
		void connectSignals();
		void updateVisibility();
		void isoToMatrix();
		void matrixToIso();
	};
}
