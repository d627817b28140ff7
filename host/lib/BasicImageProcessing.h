#pragma once
// Simple whole-image operations on every frame of an image set, in place.
//
// Crop (operation 6) removes `lower[k]` voxels at the low end and `upper[k]` voxels at the
// high end of axis k, keeping the box [lower, size - upper) of each frame. The kept voxels stay
// where they were in the world: each frame's matrix moves by the shift of its centre, (lower -
// upper) / 2 voxels along each axis. Bounds of 0 keep an axis whole. Negative bounds, or bounds
// that leave an axis empty in some frame, are refused (false, logged); nothing changes then.
//
// Convert to float (operation 7) turns every frame into 32-bit float pixels holding its original
// intensities (stored / scale - shift), with shift 0 and scale 1; layout, spacing and placement
// stay. Frames that are float already with that mapping are left untouched. A frame without
// contents is refused before any frame changes.
#include <Eigen/Core>

namespace Kestrion
{
	class SharedImageSet;

	class BasicImageProcessing
	{
	public:
		enum Operation
		{
			Crop = 6,
			ConvertToFloat = 7
		};

		explicit BasicImageProcessing(SharedImageSet& set);

		void setOperation(int operation) { m_operation = operation; }
		void setCropParameters(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
		/// Applies the operation; false (logged) for an unknown operation or unusable parameters.
		bool compute();

	private:
		bool convertToFloat();

		SharedImageSet& m_set;
		int m_operation = Crop;
		Eigen::Vector3i m_lower = Eigen::Vector3i::Zero();
		Eigen::Vector3i m_upper = Eigen::Vector3i::Zero();
	};
}
