#pragma once
// The processor's backprojection of a plain number worked out without a pass over the frames'
// pixels. What a voxel gets from a frame there is the frame's ray density at the voxel (a smooth
// function of its place) times the share of the bilinear (or nearest) interpolation weights that
// falls on the frame: 1 where the voxel's pixel coordinates lie within the outermost pixel
// centres, 0 one pixel beyond them, fractional in the band between. Along a row of voxels (x) the
// pixel coordinates are a projective map of x, so the voxels of share 1 are one interval of the
// row, and so are those of share 0 on either side of it; only the band's few voxels are worked out
// one by one, with the backprojection's own float arithmetic. On the interval of share 1 the
// density is |X - source| / h.z^3 (or, at the isocentre's depth, |X - source| / h.z times the
// isocentre's 1 / depth^2): the square root of a quadratic over a power of a linear function of x,
// analytic beyond the row by as far as the source's distance from the row's line. Its Taylor
// series about the row's centre, summed to where the remainder is below 1e-9 of the frame's least
// value on the row, is added to the row's polynomial over the interval through a difference array
// of coefficients; the sum over the frames is then evaluated once per voxel. A frame whose series
// would not converge fast enough on the row (the source close to the row's line, or the row
// reaching the frame's focal plane) takes the interval voxel by voxel instead.
//
// The numbers are those of addProcessorBackprojection for frames without a band (same skipped
// rows and slices, same treatment of voxels behind the source or on the focal plane), to the
// floats' rounding of the frames' sums.
#include "projectors/ProcessorBackprojection.h"

namespace Kestrion::CT::detail
{
	/// addProcessorBackprojection of `constant` for frames without bands (values alone), into the
	/// `slices` slices from `firstSlice` on; `atIsocentre` weighs by the density at the frame's
	/// isocentre depth. Spread over the processor's threads.
	void addProcessorCoverage(const std::vector<ProcessorBackprojectionFrame>& frames, const ProcessorBackprojectionVolume& volume, const Eigen::Vector2d& pixels,
	                          double constant, bool nearest, int firstSlice, int slices, float* out, bool atIsocentre);

	/// Whether the processor's backprojection of a plain number goes through
	/// addProcessorCoverage (the default) or is summed frame by frame over the voxels (for tests,
	/// which compare the two). Not while a backprojection runs.
	void setCoverageWithoutBackprojection(bool on);
	bool coverageWithoutBackprojection();
}
