#pragma once
// Circle finder of the host: sub-pixel position and radius of a dark round fiducial in a window of
// an image.
//
// `findCircle` looks at the box of the window's size about the start pixel, widened by two pixels
// on every side (clipped to the image). The dark level is the box's smallest value and the bright
// level the median of the box's outermost pixels; the iso value halfway between them outlines the
// fiducial. The 4-connected pixels below the iso value that hold the start pixel (or the pixel below
// it nearest to the start) are the fiducial; every step from one of them to a brighter 4-neighbour
// gives an edge point, placed by linear interpolation of the two pixel values at the iso value. A
// least-squares circle (algebraic start, then geometric distance) through the edge points is the
// result.
//
// Accuracy: on a disc drawn with exact pixel coverage (radius 4 to 15 pixels, contrast above the
// threshold, no noise) the centre lies within 0.05 pixels and the radius within 0.1 pixels of the
// drawn ones. For the projection of a sphere, whose profile is not flat, the centre keeps that
// accuracy while the radius is that of the half-depth outline (about 0.87 times the sphere's).
//
// Re-entrant: the object only reads its image, so several threads may search concurrently.
#include <Eigen/Core>

namespace Kestrion
{
	class SharedImage;
	class MemImage;

	class FiducialExtraction
	{
	public:
		/// Searches the CPU copy of `image` (single channel, first slice), which must outlive the
		/// object and stay unchanged while it searches.
		explicit FiducialExtraction(const SharedImage& image);

		/// Finds a circle in the window of `window` pixels (width, height) centred on `start`.
		/// True with `centre` (pixel coordinates, pixel centres on integers) and `radius` (pixels)
		/// written; false, writing nothing, when the window holds no contrast of at least
		/// m_contrastThreshold, fewer than six edge points, or no circle inside the box.
		bool findCircle(const Eigen::Vector2i& start, const Eigen::Vector2d& window, Eigen::Vector2d& centre, double& radius) const;

		/// Smallest difference between the bright and the dark level, as a fraction of the pixel
		/// type's full scale (65535 for 16-bit images, 1 for floating-point ones).
		float m_contrastThreshold = 0.1f;

	private:
		const MemImage* m_image = nullptr;
	};
}
