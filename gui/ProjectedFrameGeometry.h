#pragma once
// The geometry of one projection frame as a 3D view draws it: the frame's OpenGL projection matrix
// M (world mm to normalised device coordinates) and detector size, the detector corners, the lines
// of the frame with their colours, and the detector split into strips onto which the frame image
// is laid. Sets in either geometry representation, and bare legacy geometries, are served.
//
// Normalised detector coordinates (u, v) run from 0 to 1 across the detector, u with the column
// index and v with the row index. A quad holds the four corners of one strip: (lower u, v = 0),
// (lower u, v = 1), (higher u, v = 0), (higher u, v = 1). Flat and fan-beam detectors have one
// strip; cylindrical detectors eight, so that the image follows the curve.
#include <Eigen/Core>

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace Kestrion
{
	class DisplayOptions2d;
	class GlSliceRendererImage;
	class GlView;
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class ConeBeamGeometry;
}

namespace Kestrion::CT::ProjectedFrameGeometry
{
	using FrameOfSet = std::pair<SharedImageSet*, int>;
	using Quad = std::array<Eigen::Vector3d, 4>;

	struct Annotations
	{
		std::vector<Quad> quads;
		double detectorHeight = 0.0;
		std::vector<Eigen::Vector3f> colors;
		std::vector<Eigen::Vector3d> vertices;
	};

	/// Colours of the lines: source ends yellow, detector lines pale cyan or, for the focus frame,
	/// white.
	inline const Eigen::Vector3f sourceColor(1.0f, 1.0f, 0.0f);
	inline const Eigen::Vector3f detectorColor(0.5f, 1.0f, 1.0f);
	inline const Eigen::Vector3f focusDetectorColor(1.0f, 1.0f, 1.0f);

	/// M, focus flag, detector width and height (mm) of frame `frame`: from the legacy geometry
	/// when given, otherwise from the set's per-frame geometry of that very frame (M is NaN when
	/// the frame has none, which callers take as "skip the frame"). With a set the result names
	/// (set, frame) and the focus flag is whether the frame is the set's focus.
	std::optional<FrameOfSet> setupProjection(SharedImageSet* set, const ConeBeamGeometry* legacy, int frameCount, int frame, Eigen::Matrix4d& M, bool& focus, double& width, double& height);

	/// Corners, lines and strips of the frame: through the set's backprojection when a (set,
	/// frame) pair is given, else by reprojecting M's detector corners at the detector width.
	/// Nothing when no ray comes back or the width is 0 without a set.
	std::optional<Annotations> computeAnnotations(const Eigen::Matrix4d& M, double width, double height, bool focus, bool fanBeam, const std::optional<FrameOfSet>& frame);

	/// Draws the first frame of `set` onto the strips, each strip showing its part of the image,
	/// with the view's matrices and a polygon offset that keeps the lines in front. Logs and draws
	/// nothing for a null or empty set; a width of 0 draws nothing.
	void showSlice(const GlView& view, SharedImageSet* set, const DisplayOptions2d& options, double width, double height, const Eigen::Matrix4d& M, GlSliceRendererImage* renderer, const std::vector<Quad>& quads);

	/// The model matrix that lays image millimetres (origin at the image centre) of an image of
	/// extent (ex, ey) onto strip k of n, and the part of the image that belongs to the strip
	/// (translation along image x, half sizes).
	struct StripPlacement
	{
		Eigen::Matrix4d model;
		double translationX;
		double halfX;
		double halfY;
	};
	StripPlacement stripPlacement(const Quad& quad, int k, int n, double height, double ex, double ey);
}
