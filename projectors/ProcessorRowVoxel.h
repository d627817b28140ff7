#pragma once
// The per-voxel arithmetic of the processor's backprojection along a row of voxels. The coverage of
// a plain number (ProcessorCoverage.cpp) works out voxels of a frame's border band with it, and
// must agree with the backprojection it replaces to the float: one copy keeps them together.
#include <cmath>

namespace Kestrion::CT::detail
{
	/// The constant 1's share of a frame of `pixels` pixels at pixel coordinate c: its bilinear
	/// sample with zero beyond the frame (fractional in the border band), or whole pixels when
	/// `nearest`.
	inline float rowShare(float c, float pixels, bool nearest)
	{
		if (nearest)
			return (c >= -0.5f && c < pixels - 0.5f) ? 1.0f : 0.0f;
		const float a = c + 1.0f, b = pixels - c;
		float m = a < b ? a : b;
		m = m > 0.0f ? m : 0.0f;
		return m < 1.0f ? m : 1.0f;
	}

	/// Where voxel x of a row falls: h.z (w), the pixel coordinates and the ray density, 0 behind
	/// the source or on its focal plane.
	struct RowVoxel
	{
		float w, cu, cv, voxelWeight;
	};

	/// RowVoxel of voxel fx for a row's constants f (h and X - source at x = 0 and their steps).
	template <class Row>
	inline __attribute__((always_inline)) RowVoxel rowVoxel(const Row& f, float fx)
	{
		const float w = f.hw + fx * f.dhw;
		const float inverse = 1.0f / (w > 1e-30f ? w : 1e-30f);
		const float cu = (f.hx + fx * f.dhx) * inverse;
		const float cv = (f.hy + fx * f.dhy) * inverse;
		const float dx = f.dx + fx * f.ddx;
		const float length = std::sqrt(dx * dx + f.dyz);
		const float density = f.scale * length * (inverse * inverse * inverse);
		return {w, cu, cv, w > 0.0f ? density : 0.0f};
	}
}
