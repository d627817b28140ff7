#pragma once
// Simple whole-image operations on the frames of an image set: in place, or into a new set.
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
//
// Operation 17 makes a new set of the same shape: as many frames as the set, each of the frame's
// width, height, slices, channels, spacing and placement, in 32-bit float, every value 0, handed
// out by takeOutput. It needs the create-new option (it has nothing to do in place).
#include <Eigen/Core>

#include <memory>

namespace Kestrion
{
	class SharedImageSet;

	class BasicImageProcessing
	{
	public:
		enum Operation
		{
			Crop = 6,
			ConvertToFloat = 7,
			NewSameShape = 17
		};

		explicit BasicImageProcessing(SharedImageSet& set);
		~BasicImageProcessing();

		void setOperation(int operation) { m_operation = operation; }
		void setCropParameters(const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
		/// Whether the result goes into a new set (takeOutput) instead of the set itself.
		void setCreateNewImage(bool createNew) { m_createNew = createNew; }
		/// The new set of the last compute; null when it made none.
		std::unique_ptr<SharedImageSet> takeOutput();
		/// Applies the operation; false (logged) for an unknown operation or unusable parameters.
		bool compute();

	private:
		bool makeSameShape();
		bool convertToFloat();

		SharedImageSet& m_set;
		int m_operation = Crop;
		Eigen::Vector3i m_lower = Eigen::Vector3i::Zero();
		Eigen::Vector3i m_upper = Eigen::Vector3i::Zero();
		bool m_createNew = false;
		std::unique_ptr<SharedImageSet> m_output;
	};
}
