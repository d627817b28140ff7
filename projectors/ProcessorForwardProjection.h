#pragma once
// The GL projector's forward projection worked out on the processor, for a driver that rasterises
// in software, where the same arithmetic runs on the processor in any case.
//
// It takes frames whose detector columns are parallel to the volume's z axis (a circular orbit
// about it): the rays of one column then lie in one plane with z, cross every plane of their
// dominant axis (x or y) at the same horizontal coordinate, and their samples there are linear
// lookups into a single line of voxels along z, mixed from the two voxel columns beside that
// coordinate. The volume is read from a copy regrouped along z, so that those lines are runs of
// memory; a block of detector columns of one frame takes the planes in turn, so that what a plane
// reads stays in the core's cache for every column of the block. That order does not depend on
// which frames a call holds: a solver's subsets, frames far apart on the orbit, project at the
// whole set's rate.
//
// The numbers are the shader's discretisation: per ray the sum over the planes of its dominant
// axis (voxel centres) of the bilinear sample within the plane, voxels outside the volume zero,
// times the ray's length between two planes (mm). With `nearest` each of the two lookups takes
// the nearer voxel.
#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Kestrion::CT::detail
{
	/// A volume, or a slab of its slices, regrouped along z: line (x, y), for x in -1 .. width and y
	/// in -1 .. height, starts at ((y + 1) * (width + 2) + x + 1) * stride and holds voxel (x, y, z)
	/// at z + 1, zeros at 0 and from slices + 1 on; the lines beyond the volume's sides are zero.
	struct ForwardLines
	{
		Eigen::Vector3i size = Eigen::Vector3i::Zero();
		int stride = 0;
		/// Channel 0 (or the only channel); channel 1 of a pair where `channels` is 2.
		std::vector<float> values, second;
		int channels = 1;

		/// Lays the lines out for a volume of `size` and `channels` (1 or 2), every value zero.
		void reset(const Eigen::Vector3i& size, int channels);
		/// Sets slices `first` to `first + count - 1` (of the lines' own slices) from `slices`:
		/// width x height voxels each, x fastest, a voxel's channels together.
		void setSlices(int first, int count, const float* slices);
		const float* line(const std::vector<float>& v, int x, int y) const
		{
			return v.data() + (std::size_t(y + 1) * std::size_t(size.x() + 2) + std::size_t(x + 1)) * std::size_t(stride);
		}
	};

	/// One frame of a forward projection.
	struct ProcessorForwardFrame
	{
		/// Voxel indices (centres on integers) to homogeneous pixel coordinates (the first pixel's
		/// centre at 0).
		Eigen::Matrix<double, 3, 4> matrix;
		/// The frame's pixels (x fastest, `channels` floats each), to which the projections are added.
		float* out = nullptr;
	};

	/// The largest distance (voxels) over the volume between where a ray of a frame crosses a
	/// plane of its dominant axis and where its detector column's plane with z, which the
	/// projection samples, puts it: zero for columns exactly parallel to z; about a thousandth of a
	/// voxel for matrices written to six significant digits. `inverse`: the inverse of the
	/// matrix's left 3 x 3 part; `source`: the rays' common point (voxel indices).
	double columnPlaneDeviation(const Eigen::Matrix3d& inverse, const Eigen::Vector3d& source, const Eigen::Vector3i& size, const Eigen::Vector2i& pixels);
	/// The deviation the projection accepts (voxels). Each bilinear sample then lies within it of the
	/// ray's true crossing, so that it errs by at most this times the largest difference between
	/// neighbouring voxels: rounded matrices project as fast as exact ones, within that bound.
	constexpr double columnPlaneTolerance = 0.01;

	/// Whether the forward projection on the processor takes a frame of `pixels` for a volume of
	/// `size`: a finite, regular matrix whose detector columns are parallel to the volume's z axis
	/// to within columnPlaneTolerance over the volume, and no ray running closer to z than to both
	/// x and y.
	bool suitsProcessorForwardProjection(const Eigen::Matrix<double, 3, 4>& matrix, const Eigen::Vector3i& size, const Eigen::Vector2i& pixels);

	struct ProcessorForwardOptions
	{
		/// Floats per pixel of the frames (1 or 2).
		int channels = 1;
		/// The frames' channel a single volume's projection is added to.
		int channel = 0;
		/// With two lines' channels, or with `constant`: channel 0's projection goes to channel 0
		/// and the second's to channel 1. `constant`: the second channel is that number on the
		/// volume's box (its lines are not read).
		std::optional<float> constant;
		bool nearest = false;
		/// Voxel spacing (mm).
		Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
	};

	/// Whether the rows' lookups use permutations where the processor has them (the default:
	/// 512-bit ones, else windows of 256-bit vectors) or the plain vectorised loop, whose gathers
	/// they replace (for tests, which compare the two). Not while a projection runs.
	void setPermutedForwardRows(bool on);

	/// Adds the projections of `lines` into the frames, all of `pixels`; spread over the
	/// processor's threads.
	void addProcessorForwardProjection(const std::vector<ProcessorForwardFrame>& frames, const ForwardLines& lines, const Eigen::Vector2i& pixels,
	                                   const ProcessorForwardOptions& options);
}
