#pragma once
// Building blocks of the grid-based distortion correction: the record of one detected bead, the
// two bead detectors and the fits that place a square bead lattice in a frame.
//
// Lattice-to-world matrix: a 3 x 3 homogeneous matrix M taking a lattice index (i, j) (integers at
// the bead nodes, pitch 1) to the world position (x / w, y / w) with (x, y, w) = M (i, j, 1). After
// a lattice fit it is [[s R, t], [0, 0, 1]].
//
// Pixel positions are (column, row) indices from 0; world positions are the x and y of the frame's
// pixel-to-world matrix.
#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Kestrion
{
	class SharedImage;
	class SharedImageSet;
}

namespace Kestrion::CT::GridBasedDistortionCorrectionUtils
{
	/// One detected bead. Lists of it are plain vectors owned by the caller.
	struct BeadDetection
	{
		/// Bead centre in world coordinates (mm).
		Eigen::Vector2d center = Eigen::Vector2d::Zero();
		/// Bead radius (mm).
		double radius = 0.0;
		/// Whether the bead belongs to the fitted lattice; the correction decides.
		bool isInlier = false;
		/// Lattice index (i, j), once the correction has assigned one.
		std::optional<Eigen::Vector2i> gridIndex;
		/// Ranking among beads that claim one lattice node; larger is better.
		double quality = 0.0;
	};

	/// Result of the scale-and-rotation fits: target = scale * rotation * source + translation.
	struct ScaleRotationFit
	{
		Eigen::Vector2d translation = Eigen::Vector2d::Zero();
		double scale = 0.0;
		Eigen::Matrix2d rotation = Eigen::Matrix2d::Identity();
	};

	/// Which orthogonal matrices a scale-and-rotation fit may return. A lattice seen through an
	/// unmirrored frame keeps its handedness, so its fit is a proper rotation (determinant +1); a
	/// frame whose pixels were mirrored (a flipped projection) shows the lattice mirrored, and its
	/// fit is a reflection (determinant -1). The fit keeps the handedness of the frame's current
	/// lattice transform: see handednessOf.
	enum class Handedness
	{
		Proper,
		Mirrored
	};

	/// Mirrored when the linear 2 x 2 block of the lattice-to-world matrix has a negative
	/// determinant, else Proper (also for a degenerate or non-finite matrix).
	Handedness handednessOf(const Eigen::Matrix3d& latticeToWorld);

	/// Closed-form similarity fit of pairs (source[k], target[k]). Both lists are reduced by their
	/// centroids; scale is the ratio of the root-mean-square spreads of targets and sources; the
	/// orthogonal part comes from the SVD U S V^T of the cross-covariance sum (target - c_t)(source -
	/// c_s)^T as U diag(1, d) V^T, with d chosen so that the result has the requested handedness;
	/// translation = c_t - scale * rotation * c_s. Empty lists or coincident sources give non-finite
	/// scale and translation. Lists of different lengths throw std::invalid_argument.
	ScaleRotationFit fitScaleAndRotation(const std::vector<Eigen::Vector2d>& source, const std::vector<Eigen::Vector2d>& target,
		Handedness handedness = Handedness::Proper);

	/// Least median of squares over 100 random samples of three distinct pairs, each fitted in
	/// closed form; the model with the smallest median squared residual (element floor(n / 2) of
	/// the sorted residuals) wins, the earlier on ties. The random engine starts from its fixed
	/// default state at every call, so repeated calls agree. Throws std::invalid_argument for fewer
	/// than three pairs or lists of different lengths. When no sample gives a finite median the
	/// result has scale 0, the identity rotation and a zero translation.
	ScaleRotationFit fitScaleAndRotationRobust(const std::vector<Eigen::Vector2d>& source, const std::vector<Eigen::Vector2d>& target,
		Handedness handedness = Handedness::Proper);

	/// Least-squares affine transform [[a0, a1, a2], [a3, a4, a5], [0, 0, 1]] with target =
	/// (a0 x + a1 y + a2, a3 x + a4 y + a5); an underdetermined system gives the minimum-norm
	/// solution. Lists of different lengths throw std::invalid_argument.
	Eigen::Matrix3d fitAffineMatrix(const std::vector<Eigen::Vector2d>& source, const std::vector<Eigen::Vector2d>& target);

	/// The 3 x 3 pixel-to-world affine of a frame: rows x and y, columns x, y and translation of its
	/// 4 x 4 pixel-to-world matrix, and the row (0, 0, 1).
	Eigen::Matrix3d pixelToWorld2d(const SharedImage& image);
	/// Pixel size: square root of the determinant of the 2 x 2 block of the pixel-to-world matrix.
	double pixelSize(const SharedImage& image);

	/// Circles found by the circle Hough transform in the frame's CPU image, over radii
	/// `radiusRange` (smallest, largest; pixels): the accumulator is computed with the relative
	/// threshold `computeThreshold`, and circles above `detectionThreshold` are reported. One
	/// record per circle in the transform's order: the world position of its centre pixel, its
	/// radius times the pixel size, not an inlier, no lattice index, and `quality` equal to
	/// `detectionThreshold` (widened to double). `transformOption` is the transform's vote
	/// spreading (see CircleHoughTransform). Empty when nothing is found or the frame has no
	/// contents. The frame is not changed.
	std::vector<BeadDetection> houghDetectPoints(SharedImage& image, const Eigen::Vector2i& radiusRange, float computeThreshold, float detectionThreshold,
		int transformOption);

	/// Beads near the lattice nodes of `latticeToWorld` in frame `frame` of `beadImages`, a
	/// scratch bead image (beads bright on a dark background) that the detector overwrites:
	/// - the frame's mask becomes the node mask (pixels closer than `nodeRadius` lattice units to
	///   their nearest node);
	/// - the bead threshold t is the centre of the first of 128 bins, between 0 and the frame's
	///   maximum, whose cumulative count of the pixels away from the nodes exceeds 90 % (measured
	///   on the GPU; needs the caller's GL context); pixels above 2 t near a node are bead pixels;
	/// - the bead pixels are opened (size 2) and labelled (4-connected); each component gives its
	///   centroid and the mean of its area radius and its inner radius, and per lattice node the
	///   component with the largest radius is kept (the lower label on equal radii);
	/// - the frame keeps its values on opened bead pixels near the nodes and 0 elsewhere.
	/// Returns the beads in node order (first index, then second), `quality` equal to `radius`, no
	/// lattice index; an empty optional, with "Failed to compute threshold" logged or another
	/// error logged, when no threshold exists (for example a frame whose maximum is 0), the frame
	/// is not a single-channel 2D image, or there are more components than 16-bit labels number.
	/// On failure the frame's values and its previous mask are left as they were.
	std::optional<std::vector<BeadDetection>> morphologicalOpeningDetectPoints(SharedImageSet& beadImages, int frame, double nodeRadius,
		const Eigen::Matrix3d& latticeToWorld);
}
