#pragma once
// The five-coefficient lens model of the computer-vision camera (radial k1, k2, k3, tangential p1,
// p2, in the order k1, k2, p1, p2, k3) as an image deformation.
#include <Eigen/Core>

#include <array>
#include <memory>

namespace Kestrion
{
	class GlDenseDeformation;
	class SharedImage;
}

namespace Kestrion::OpenCV
{
	/// A dense deformation on a width x height pixel grid that makes an undistorted image look as
	/// the distorting camera (intrinsics K, pixel coordinates) sees it: at every pixel it points to
	/// the undistorted position of that pixel, so that baking it into an undistorted frame moves
	/// each point x to distort(x). With `inverse` false the field holds the forward displacement
	/// instead (distort(x) - x at each pixel x), which undoes the distortion of a distorted frame.
	///
	/// The field takes the grid, spacing and placement of `frame` when given (which must be
	/// width x height), else pixels of 1 mm centred on the world origin; displacements are in mm
	/// of that grid. Null for sizes below 1, a singular K, coefficients or K that are not finite,
	/// or a frame of another size. Undistortion iterates until it moves by less than 1e-12 of a
	/// focal length (at most 100 steps).
	std::unique_ptr<GlDenseDeformation> convertOpenCVDistortionToInverseDeformation(int width, int height, const std::array<double, 5>& coefficients, const Eigen::Matrix3d& K,
	                                                                                bool inverse = true, const SharedImage* frame = nullptr);
}
