#pragma once
// The GL projector's backprojection worked out on the processor, for a driver that rasterises in
// software: there the same arithmetic runs on the processor in any case, and a loop the compiler
// vectorises along the volume's rows (x), with each frame's constants taken row by row, costs a
// fraction of what the driver's compiled shader costs for it.
//
// The numbers are the shader's, in floats: per voxel centre X (mm about the volume's centre) and
// frame, h = the frame's voxel-to-pixel rows applied to X; nothing where h.z <= 0; otherwise
// scale * |X - source| / h.z^3 times the frame's value at the pixel coordinates c = h.xy / h.z:
// bilinear between the four pixels around c (the nearest of them with `nearest`), zero beyond the
// frame. A constant frame's value there is the constant times the share of the interpolation
// weights that falls on the frame (bilinear: per axis one inside, falling linearly to zero between
// the outermost pixel centre and one pixel beyond it; nearest: a step half a pixel beyond the
// outermost centre), which is also what the constant's sums add beside a frame's data.
#include <Eigen/Core>

#include <vector>

namespace Kestrion::CT::detail
{
	/// A band of a frame's rows with a ring of two pixels around it, as the backprojection reads
	/// it: (width + 4) x (rows + 4) floats, row by row, pixel (x, firstRow + y) of the frame at
	/// (x + 2, y + 2); the ring holds the frame's pixels beyond the band where there are any,
	/// zero beyond the frame. At least `bandSpare` floats follow it, which lookups may load and
	/// not use.
	constexpr int bandSpare = 64;

	struct FrameBand
	{
		const float* values = nullptr;
		int firstRow = 0;
		int rows = 0;
	};

	/// One frame of a backprojection.
	struct ProcessorBackprojectionFrame
	{
		/// Columns 0, 1, 2: the rows of the projective voxel-to-pixel matrix (the first pixel's
		/// centre at 0); column 3: the source (xyz) and the ray-density scale (w).
		Eigen::Matrix4d constants;
		/// The volume's slices the frame reaches; the others get nothing from it.
		int firstSlice = 0;
		int lastSlice = -1;
		/// The frame's values; none: the constant.
		FrameBand band;
		/// h.z of the isocentre (the depth its density is taken at, in h's units), positive.
		double isocentreDepth = 1.0;
	};

	/// The volume's layout: voxels (x fastest), their spacing and the box they fill (mm).
	struct ProcessorBackprojectionVolume
	{
		Eigen::Vector3i size;
		Eigen::Vector3d spacing;
		Eigen::Vector3d extent;
	};

	/// Whether the lookups into the frames use permutations of windows of the frame's rows, with
	/// 512-bit vectors where the processor has them, else 256-bit ones (the default), or the plain
	/// vectorised loop's gathers (for tests, which compare the two). Not while a backprojection
	/// runs.
	void setPermutedBackprojectionRows(bool on);

	/// Whether blocks of rows whose frames' columns and depth do not depend on z are taken along
	/// z, one slice per lane, with the 256-bit windows (the default), or along x as elsewhere (for
	/// tests, which compare the two). Not while a backprojection runs.
	void setBackprojectionAlongZ(bool on);

	/// Adds the frames' backprojection into `out`, the `slices` slices of the volume from
	/// `firstSlice` on (width x height each, x fastest): their values where they have a band, else
	/// `constant`; with `constantSums`, also adds there what the constant 1 would add. `pixels`:
	/// the frames' width and height. Spread over the processor's threads. `valuesAtIsocentre`
	/// weighs the values (without sums) and `sumsAtIsocentre` the constant's sums by the ray
	/// density at the frame's isocentre depth instead of the voxel's: density (h.z / isocentre
	/// depth)^2, the weight that counts each frame alike wherever the voxel lies along its rays.
	void addProcessorBackprojection(const std::vector<ProcessorBackprojectionFrame>& frames, const ProcessorBackprojectionVolume& volume,
	                                const Eigen::Vector2d& pixels, double constant, bool nearest, int firstSlice, int slices, float* out,
	                                float* constantSums = nullptr, bool valuesAtIsocentre = false, bool sumsAtIsocentre = false);
}
