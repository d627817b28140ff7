#pragma once
// Feature helpers on single 2D images: intensity normalisation, a Sobel-type gradient, sub-pixel
// edge positions and connected-component labelling.
//
// Inputs are read as single-channel 2D planes: pixel (x, y) is element channels * (x + width * y).
// Outputs are written as width * height consecutive elements (two per pixel for edge positions).
// Mismatched images make a function return without writing anything.
#include "host/lib/MemImage.h"

namespace Kestrion::Vision
{
	/// output = (input - min) / (max - min) over the width * height input pixels, or 0 everywhere for a
	/// range below 1e-12. The output must have the input's width, height, slices and channels and
	/// hold float or double pixels.
	void normalizeImage(const MemImage& p_input, MemImage& p_output);

	/// Gradient of channel 0 with the kernel (-1/4, -1/2, -1/4 | 0 | 1/4, 1/2, 1/4) across columns
	/// (gx) and rows (gy, positive downwards): magnitude sqrt(gx² + gy²) and direction atan2(gy, gx)
	/// in radians. A linear ramp v = a x + b y gives gx = 2 a and gy = 2 b. Border pixels are 0.
	/// With `p_normalize` the interior magnitudes are mapped to [0, 1] (all 0 when they are equal).
	/// The magnitude must have the input's width, height, slices and channels; a direction image,
	/// when given, must hold at least width * height elements (a smaller one is refused with a
	/// warning).
	void computeGradientMagnitude(const MemImage& p_input, TypedImage<float>& p_magnitude, bool p_normalize,
		TypedImage<float>* p_direction = nullptr);

	/// Non-maximum suppression along the gradient direction (radians) with sub-pixel refinement:
	/// every pixel at least 2 pixels from the border whose magnitude exceeds both magnitudes
	/// interpolated at ±1.2 pixels along the direction gets the parabola vertex (x, y) in pixel
	/// units in its two output channels; every other pixel is -1, -1. Non-maximal magnitudes are
	/// set to 0 in place during the row-major scan, so later pixels see the suppressed values.
	/// The three images must share width and height, and the output must have 2 channels.
	void computeSubpixelEdgeLocation(TypedImage<float>& p_magnitude, const TypedImage<float>& p_direction, TypedImage<float>& p_output);

	/// Labels the 8-connected components of the pixels equal to 1 (see host/lib/ConnectivityAnalysis.h:
	/// `p_maxComponents` > 0 keeps that many of the largest, `p_minComponentSize` > 0 drops smaller
	/// ones; -1 keeps everything). Returns K with labels 1 to K and 0 outside every component, or -1
	/// for a pixel type other than uint8, uint16 and float, or a failed labelling (label image
	/// untouched).
	int findConnectedComponents(const MemImage& p_image, TypedImage<unsigned short>& p_labels, int p_maxComponents, int p_minComponentSize);
}
