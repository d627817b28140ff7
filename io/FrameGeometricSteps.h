#pragma once
// The geometric steps that both projection corrections apply to a frame, in this order: cropping,
// 2 x 2 downsampling, a quarter or half turn (clockwise as shown, rows top-down) and mirroring;
// and the matching change of the set's projection geometry, so that a world point that projected
// onto a pixel before the steps projects onto the same (moved) pixel after them.
//
// Pixel positions below are continuous, with pixel i covering [i, i + 1) along each axis.
#include <Eigen/Core>

#include <string>
#include <vector>

namespace Kestrion
{
	class SharedImage;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	struct FrameGeometricSteps
	{
		/// Pixels cut from the left, right, top and bottom edges.
		Eigen::Vector4i cropping = Eigen::Vector4i::Zero();
		bool downsample = false;
		/// 0, 90, 180 or 270 degrees.
		int angle = 0;
		/// Mirror axes applied after the turn, in order (0 x, 1 y).
		std::vector<int> flipAxes;

		bool any() const { return !cropping.isZero() || downsample || angle != 0 || !flipAxes.empty(); }

		/// Applies the steps to the frame's CPU image. A crop that leaves nothing is skipped;
		/// `skippedCrop` then tells the caller. Returns false when a step failed.
		bool apply(SharedImage& frame, bool* skippedCrop = nullptr) const;

		/// Frame size after the steps for a frame of `size` pixels.
		Eigen::Vector2i sizeAfter(const Eigen::Vector2i& size) const;
		/// Affine map (3 x 3, homogeneous) from a pixel position before the steps to its position
		/// after them, for a frame of `size` pixels. `withFlips` false leaves the mirroring out.
		Eigen::Matrix3d pixelMap(const Eigen::Vector2i& size, bool withFlips = true) const;

		/// Whether the steps mirror the frame (an odd number of flips).
		bool mirrors() const;
		/// Why the set's geometry cannot follow the steps, or nothing when it can: the per-frame
		/// cameras of a set cannot mirror their image (a detector frame and a pinhole camera are
		/// never mirrored), while the legacy projection matrices can.
		std::string geometryProblem(const SharedImageSet& set) const;

		/// Adjusts the set's geometry to frames that had `size` pixels before the steps and have
		/// been through them. Legacy geometry: every frame's projection matrix is composed with the
		/// step (frames on the circular trajectory get a stored one) and the detector size follows
		/// the kept extent. Per-frame geometry: each frame's detector and source move with the
		/// image. False, with an error in `category` and the geometry unchanged, when the set has
		/// no cone-beam metadata or its geometry cannot follow the steps (geometryProblem).
		bool adjustGeometry(SharedImageSet& set, const Eigen::Vector2i& size, const std::string& category) const;
	};
}
