#pragma once
// Finishing of a reconstructed volume, in this order: a GPU pass that crops the volume's current
// image to what the scan covered (a cylinder about the rotation axis and, optionally, the cone
// between the fan limits; see the rule in the shader "KestrionCT/Legacy/VolumeClampAndCrop.frag"),
// a crop by voxel bounds, and, when asked, a Hounsfield calibration into a new 16-bit set, which
// takeOutput hands over. The first two change the caller's volume.
//
// Settings (plain members, read and written by key): "cropFan" (CropFanMode, default BOTH),
// "cropRadius" (relative to the slice as the unit square: 1 reaches its border, 0 switches the
// cylinder off, a negative value crops the cylinder behind the axis only), "cropLower" and
// "cropUpper" (voxels removed at the low and high ends of each axis), and the block
// "HUCalibration" holding "applyHUCalibration" and the calibration's own keys.
//
// The orbit comes from the projection set's legacy parameters while it uses them without stored
// matrices; otherwise from each frame's own geometry (the rays through the detector's top and
// bottom edge midpoints give the fan limits, a circle through the source positions the axis and
// the source distance), so a set in the per-frame representation crops like its legacy original.
//
// Statuses: 0 done; 2 the volume's current image cannot live on the GPU (nothing changes); 1 the
// pass could not run, the bounds were refused, or a requested calibration failed (the crops made
// before it stay).
#include "frame/sdk/Parameter.h"
#include "host/lib/Algorithm.h"
#include "solvers/CropFanModes.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Kestrion
{
	class SharedImageSet;
	namespace GL
	{
		class Framebuffer;
	}
}

namespace Kestrion::CT
{
	class HUCalibrationAlgorithm;

	class CBCTPostProcessing : public Algorithm, public CropFanModes
	{
	public:
		/// The uniforms of the crop pass, and the same rule on the CPU.
		struct CropUniforms
		{
			double radius = 0.7071067811865476;
			Eigen::Vector3d extent = Eigen::Vector3d::Ones();
			Eigen::Vector3d center = Eigen::Vector3d::Zero();
			float srcPatDist = 0;
			float tiltOffset = 0;
			float phiMin = 0;
			float phiMax = 0;
			bool fan = false;
			bool rear = false;

			/// Whether the voxel whose centre has texture coordinates tc is kept.
			bool keeps(const Eigen::Vector3d& tc) const;
		};

		CBCTPostProcessing(SharedImageSet& volume, const SharedImageSet& projections);
		~CBCTPostProcessing() override;

		/// A volume and a cone-beam projection set.
		static bool createCompatible(const DataList& data, Algorithm** out);

		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;
		void compute() override;
		OwningDataList takeOutput() override;

		/// The define text of the pass ("#define CROP_FAN\n", "#define CROP_REAR\n").
		std::string defines() const;
		/// The uniforms the pass gets for the current settings and geometry.
		CropUniforms cropUniforms() const;
		/// Texture depth of slice i of n, as the pass addresses it.
		static double sliceOffset(int i, int n) { return (i + 0.5) / n; }
		/// Number of slices the last compute drew (0 when the pass did not run).
		int drawnSlices() const { return m_drawnSlices; }

		HUCalibrationAlgorithm& calibration() { return *m_calibration; }

		int m_cropFanMode = BOTH;
		double m_cropRadius = 0.9;
		bool m_applyHUCalibration = false;
		Eigen::Vector3i m_cropLower = Eigen::Vector3i::Zero();
		Eigen::Vector3i m_cropUpper = Eigen::Vector3i::Zero();

	private:
		/// The clamp-and-crop pass; false (logged) when it could not run.
		bool cropOnGpu();

		SharedImageSet& m_volume;
		const SharedImageSet& m_projections;
		std::unique_ptr<HUCalibrationAlgorithm> m_calibration;
		std::unique_ptr<GL::Framebuffer> m_framebuffer;
		std::unique_ptr<SharedImageSet> m_output;
		int m_drawnSlices = 0;
	};
}
