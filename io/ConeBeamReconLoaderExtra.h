#pragma once
// The raw CBCT folder import offered to users: the raw folder loader with ITEX frames and an
// explicit frame size, a flat-field image beside the acquisition folder as defect mask, built-in
// device geometry and per-frame trajectory records when no detector calibration is configured, and
// a two-turn trajectory for the narrow detectors (frames 184 or 92 pixels wide) read from
// "Angle.bin" and "RCP.bin".
//
// The trajectory folder used when "geometryPath" is empty is the host setting "trajectoryFolder"
// of the global settings block "ConeBeamReconLoaderExtra" (empty when not set).
#include "io/ConeBeamReconLoader.h"

#include <Eigen/Core>

#include <string>

namespace Kestrion::CT
{
	class ConeBeamGeometry;

	class ConeBeamReconLoaderExtra : public ConeBeamReconLoader
	{
	public:
		/// Records in each trajectory file.
		static constexpr int s_trajectoryRecords = 1799;
		/// Threshold below which a flat-field pixel counts as defective.
		static constexpr int s_flatThreshold = 4500;

		ConeBeamReconLoaderExtra();
		~ConeBeamReconLoaderExtra() override;

		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* properties) override;
		void configuration(Properties* properties) const override;

		/// Loads the two-turn trajectory of `folder` (the default trajectory folder when empty) into
		/// the geometry: the device's fixed parameters and one angle and offset per selected record.
		/// False, with the geometry untouched, when either file is missing, no regular file or short.
		static bool doubleExcentricGeometry(ConeBeamGeometry& geometry, const Eigen::Vector2i& firstTurn, const Eigen::Vector2i& secondTurn,
			const std::string& folder);
		static std::string defaultTrajectoryFolder();

		std::string m_geometryPath;
		Eigen::Vector2i m_firstTurn = Eigen::Vector2i::Zero();
		Eigen::Vector2i m_secondTurn = Eigen::Vector2i::Zero();

	protected:
		bool loadMatrices(SharedImageSet* set) const override;
		void createLoader() override;
		void initCalibration() override;

	private:
		void setFlatFieldMask(const std::string& parent);
		void setDefaultGeometry();
		/// False, with an error, when a geometry file is there but cannot be used.
		bool readGeometryRecords(const std::string& parent);
	};
}
