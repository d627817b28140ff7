#include "projectors/ProcessorForwardProjection.h"
#include "projectors/ProcessorVectorUnits.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>


namespace Kestrion::CT::detail
{
	void ForwardLines::reset(const Eigen::Vector3i& newSize, int newChannels)
	{
		// Room for the zero before the first voxel and the two after the last that a lookup at
		// the volume's far face reads; a multiple of 16 floats keeps the lines on cache lines.
		const int newStride = (newSize.z() + 3 + 15) / 16 * 16;
		const std::size_t count = std::size_t(newSize.x() + 2) * std::size_t(newSize.y() + 2) * std::size_t(newStride);
		// The same layout keeps its zeros: a solver regroups a volume of one size again and again,
		// and every call sets all the voxels.
		if (newSize == size && newStride == stride && newChannels == channels && values.size() == count)
			return;
		size = newSize;
		stride = newStride;
		channels = newChannels;
		values.assign(count, 0.0f);
		if (channels == 2)
			second.assign(count, 0.0f);
		else
			second.clear();
	}

	namespace
	{
		/// The rays of one detector column: their planes run along axis a (0: x, 1: y), and in
		/// plane k they cross the other horizontal axis at hOrigin + k hSlope and z at
		/// zOrigin + k zSlope + v (rowOrigin + k rowSlope) for row v; a sample stands for
		/// sqrt(stepBase + (stepZ0 + v stepZ1)^2) mm. Planes first to last reach the volume.
		struct Column
		{
			int a = 0, first = 0, last = -1;
			double hOrigin = 0, hSlope = 0, zOrigin = 0, zSlope = 0, rowOrigin = 0, rowSlope = 0;
			double stepBase = 0, stepZ0 = 0, stepZ1 = 0;
		};

		/// The pixel's ray direction is inverse * (u, v, 1), and source the rays' common point.
		Column columnOf(const Eigen::Matrix3d& inverse, const Eigen::Vector3d& source, int u, const Eigen::Vector3i& size, const Eigen::Vector3d& spacing)
		{
			const Eigen::Vector3d d = inverse.col(0) * u + inverse.col(2);
			Column c;
			// The shader's choice: x where it ties with y.
			c.a = std::abs(d.x()) >= std::abs(d.y()) ? 0 : 1;
			const int a = c.a, b = 1 - a;
			if (d[a] == 0.0)
				return c;
			c.hSlope = d[b] / d[a];
			c.hOrigin = source[b] - source[a] * c.hSlope;
			c.zSlope = d.z() / d[a];
			c.zOrigin = source.z() - source[a] * c.zSlope;
			c.rowSlope = inverse(2, 1) / d[a];
			c.rowOrigin = -source[a] * c.rowSlope;
			c.stepBase = spacing[a] * spacing[a] + std::pow(c.hSlope * spacing[b], 2);
			c.stepZ0 = c.zSlope * spacing.z();
			c.stepZ1 = c.rowSlope * spacing.z();
			// The planes whose horizontal coordinate lies within (-1, n): beyond them a sample
			// reads only the zeros outside the volume.
			double lo = 0.0, hi = size[a] - 1.0;
			const double n = size[b];
			if (std::abs(c.hSlope) < 1e-12)
			{
				if (!(c.hOrigin > -1.0 && c.hOrigin < n))
					return c;
			}
			else
			{
				const double k0 = (-1.0 - c.hOrigin) / c.hSlope, k1 = (n - c.hOrigin) / c.hSlope;
				lo = std::max(lo, std::min(k0, k1));
				hi = std::min(hi, std::max(k0, k1));
			}
			if (!(lo <= hi))
				return c;
			c.first = static_cast<int>(std::ceil(lo));
			c.last = static_cast<int>(std::floor(hi));
			return c;
		}

		constexpr int blockColumns = 16;
		/// Floats beyond a mixed line's stride that the permuted lookups may load (and not use).
		constexpr int mixedSpare = 32;

		/// Row v's lookup along z in a plane (z0 + v dz, within [-1, nz]): the voxel below it and
		/// the upper one's weight `wz`.
		template <bool Nearest>
		inline float lowerVoxel(float z0, float dz, int v, float nz, float& wz)
		{
			float z = z0 + dz * static_cast<float>(v);
			z = z > -1.0f ? z : -1.0f;
			z = z < nz ? z : nz;
			const float f = std::floor(z);
			wz = z - f;
			if constexpr (Nearest)
				wz = wz >= 0.5f ? 1.0f : 0.0f;
			return f;
		}

#ifdef KESTRION_PERMUTED_ROWS
		/// The rows' lookups of one plane for processors with 512-bit vectors. Sixteen rows at a
		/// time: their z coordinates lie within a few voxels of each other (a row is under a voxel
		/// apart at the volume), so that the two neighbours of every lookup come out of 32
		/// consecutive floats of the mixed line by two permutations, which cost a small share of
		/// the gathers that the vectorised loop would make (several cycles per lane on these
		/// processors). Rows further apart gather.
		/// A line's values at lanes i and i + 1: permuted from 32 floats at `base` where `near`
		/// (i - base = `at` at most 30), else gathered.
		__attribute__((target("avx512f"), always_inline)) inline void permutedLookups(const float* line, bool near, int base, __m512i i, __m512i at, __m512i above,
		                                                                            __m512& low, __m512& high)
		{
			if (near)
			{
				const __m512 a = _mm512_loadu_ps(line + base), b = _mm512_loadu_ps(line + base + 16);
				low = _mm512_permutex2var_ps(a, at, b);
				high = _mm512_permutex2var_ps(a, above, b);
			}
			else
			{
				low = _mm512_i32gather_ps(i, line, 4);
				high = _mm512_i32gather_ps(_mm512_add_epi32(i, _mm512_set1_epi32(1)), line, 4);
			}
		}

		template <bool Nearest, int Mode>
		__attribute__((target("avx512f"))) void addPermutedRows(const float* mixed, const float* mixed2, float z0, float dz, float nz, int rowFirst, int rowLast,
		                                                        float* sums, float* sums2)
		{
			const __m512 lanes = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
			const __m512 origin = _mm512_set1_ps(z0), step = _mm512_set1_ps(dz), lowest = _mm512_set1_ps(-1.0f), highest = _mm512_set1_ps(nz);
			const __m512 last = _mm512_set1_ps(static_cast<float>(rowLast));
			const __m512i one = _mm512_set1_epi32(1);
			for (int v = rowFirst; v <= rowLast; v += 16)
			{
				const int n = std::min(16, rowLast - v + 1);
				const __mmask16 lanesUsed = static_cast<__mmask16>(n == 16 ? 0xffffu : (1u << n) - 1u);
				// Lanes past the last row repeat it, so that their lookups stay within the line.
				const __m512 row = _mm512_min_ps(_mm512_add_ps(_mm512_set1_ps(static_cast<float>(v)), lanes), last);
				const __m512 z = _mm512_min_ps(_mm512_max_ps(_mm512_fmadd_ps(step, row, origin), lowest), highest);
				const __m512 f = _mm512_roundscale_ps(z, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
				__m512 w = _mm512_sub_ps(z, f);
				if constexpr (Nearest)
					w = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(w, _mm512_set1_ps(0.5f), _CMP_GE_OQ), _mm512_set1_ps(1.0f));
				const __m512i i = _mm512_add_epi32(_mm512_cvttps_epi32(f), one);
				const int first = _mm_cvtsi128_si32(_mm512_castsi512_si128(i));
				const int end = _mm_extract_epi32(_mm512_extracti32x4_epi32(i, 3), 3);
				const int base = std::min(first, end);
				const bool near = std::max(first, end) - base <= 30;
				const __m512i at = _mm512_sub_epi32(i, _mm512_set1_epi32(base));
				const __m512i above = _mm512_add_epi32(at, one);
				__m512 low, high;
				permutedLookups(mixed, near, base, i, at, above, low, high);
				const __m512 sum = _mm512_add_ps(_mm512_maskz_loadu_ps(lanesUsed, sums + v), _mm512_fmadd_ps(w, _mm512_sub_ps(high, low), low));
				_mm512_mask_storeu_ps(sums + v, lanesUsed, sum);
				if constexpr (Mode == 1)
				{
					__m512 low2, high2;
					permutedLookups(mixed2, near, base, i, at, above, low2, high2);
					const __m512 sum2 = _mm512_add_ps(_mm512_maskz_loadu_ps(lanesUsed, sums2 + v), _mm512_fmadd_ps(w, _mm512_sub_ps(high2, low2), low2));
					_mm512_mask_storeu_ps(sums2 + v, lanesUsed, sum2);
				}
			}
		}

		/// The same for processors with 256-bit vectors but no 512-bit ones, eight rows at a time,
		/// whose gathers cost most of the rows' time there (a two-channel plane nearly twice a
		/// one-channel one). Eight rows under a voxel apart read at most 9 neighbouring floats:
		/// a row's lower neighbours are one permutation of the 8 floats from the group's first
		/// index, and its upper ones the same permutation of the 8 from the next; rows up to two
		/// voxels apart take two such windows and pick per lane. Further apart they gather. The
		/// arithmetic is the vectorised loop's, lane for lane.
		__attribute__((target("avx2,fma"), always_inline)) inline void windowLookups(const float* line, int span, int base, __m256i i, __m256i at, __m256 upper,
		                                                                           __m256& low, __m256& high)
		{
			if (span <= 7)
			{
				low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(line + base), at);
				high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(line + base + 1), at);
			}
			else if (span <= 15)
			{
				// vpermps reads the index's low three bits; bit 3 (moved to the sign) picks the window.
				low = _mm256_blendv_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(line + base), at), _mm256_permutevar8x32_ps(_mm256_loadu_ps(line + base + 8), at),
				                       upper);
				high = _mm256_blendv_ps(_mm256_permutevar8x32_ps(_mm256_loadu_ps(line + base + 1), at),
				                        _mm256_permutevar8x32_ps(_mm256_loadu_ps(line + base + 9), at), upper);
			}
			else
			{
				low = _mm256_i32gather_ps(line, i, 4);
				high = _mm256_i32gather_ps(line + 1, i, 4);
			}
		}

		/// The rows past the last whole eight of the window loops, one at a time with their arithmetic.
		template <bool Nearest, int Mode>
		__attribute__((target("avx2,fma"), always_inline)) inline void addRemainingRows(const float* mixed, const float* mixed2, float z0, float dz, float nz, int v,
		                                                                              int rowLast, float* sums, float* sums2)
		{
			for (; v <= rowLast; ++v)
			{
				float wz;
				const float f = lowerVoxel<Nearest>(z0, dz, v, nz, wz);
				const int i = static_cast<int>(f) + 1;
				sums[v] += std::fma(wz, mixed[i + 1] - mixed[i], mixed[i]);
				if constexpr (Mode == 1)
					sums2[v] += std::fma(wz, mixed2[i + 1] - mixed2[i], mixed2[i]);
			}
		}

		/// The rows' lookups where eight rows span less than six voxels along z (a cone beam's rows,
		/// about half a voxel apart, in nearly every plane): the indices of a group then lie within
		/// eight of the lowest, so that one window of each neighbour serves the group, and the lowest
		/// is the first lane's index (Descending: the last one's) since z is monotonic in the row.
		/// Without the test of the span and the selection of the lowest the loop takes two thirds of
		/// the instructions of the general one; the arithmetic is the same, lane for lane.
		template <bool Nearest, int Mode, bool Descending>
		__attribute__((target("avx2,fma"))) void addNearWindowRows(const float* mixed, const float* mixed2, float z0, float dz, float nz, int rowFirst, int rowLast,
		                                                          float* sums, float* sums2)
		{
			const __m256 origin = _mm256_set1_ps(z0), step = _mm256_set1_ps(dz), lowest = _mm256_set1_ps(-1.0f), highest = _mm256_set1_ps(nz);
			const __m256 eight = _mm256_set1_ps(8.0f);
			// Whole numbers of floats, as the general loop converts them.
			__m256 row = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(rowFirst)), _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7));
			int v = rowFirst;
			for (; v + 7 <= rowLast; v += 8, row = _mm256_add_ps(row, eight))
			{
				const __m256 z = _mm256_min_ps(_mm256_max_ps(_mm256_fmadd_ps(step, row, origin), lowest), highest);
				const __m256 f = _mm256_round_ps(z, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
				__m256 w = _mm256_sub_ps(z, f);
				if constexpr (Nearest)
					w = _mm256_and_ps(_mm256_cmp_ps(w, _mm256_set1_ps(0.5f), _CMP_GE_OQ), _mm256_set1_ps(1.0f));
				const __m256i below = _mm256_cvttps_epi32(f);
				const __m256i least = Descending ? _mm256_permutevar8x32_epi32(below, _mm256_set1_epi32(7)) : _mm256_broadcastd_epi32(_mm256_castsi256_si128(below));
				const int base = _mm256_cvtsi256_si32(least) + 1;
				const __m256i at = _mm256_sub_epi32(below, least);
				__m256 low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(mixed + base), at);
				__m256 high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(mixed + base + 1), at);
				_mm256_storeu_ps(sums + v, _mm256_add_ps(_mm256_loadu_ps(sums + v), _mm256_fmadd_ps(w, _mm256_sub_ps(high, low), low)));
				if constexpr (Mode == 1)
				{
					low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(mixed2 + base), at);
					high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(mixed2 + base + 1), at);
					_mm256_storeu_ps(sums2 + v, _mm256_add_ps(_mm256_loadu_ps(sums2 + v), _mm256_fmadd_ps(w, _mm256_sub_ps(high, low), low)));
				}
			}
			addRemainingRows<Nearest, Mode>(mixed, mixed2, z0, dz, nz, v, rowLast, sums, sums2);
		}

		template <bool Nearest, int Mode>
		__attribute__((target("avx2,fma"))) void addWindowRows(const float* mixed, const float* mixed2, float z0, float dz, float nz, int rowFirst, int rowLast,
		                                                      float* sums, float* sums2)
		{
			// Eight rows' z differ by 7 |dz| and the rounding of z (a few units in the last place
			// of nz); their lower voxels then by at most one more than that, seven where it is
			// under six.
			if (7.0f * std::abs(dz) + 1e-5f * (nz + 2.0f) < 6.0f)
			{
				if (dz >= 0.0f)
					addNearWindowRows<Nearest, Mode, false>(mixed, mixed2, z0, dz, nz, rowFirst, rowLast, sums, sums2);
				else
					addNearWindowRows<Nearest, Mode, true>(mixed, mixed2, z0, dz, nz, rowFirst, rowLast, sums, sums2);
				return;
			}
			const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), one = _mm256_set1_epi32(1);
			const __m256 origin = _mm256_set1_ps(z0), step = _mm256_set1_ps(dz), lowest = _mm256_set1_ps(-1.0f), highest = _mm256_set1_ps(nz);
			int v = rowFirst;
			for (; v + 7 <= rowLast; v += 8)
			{
				const __m256 row = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(v), lanes));
				// max and min as lowerVoxel's selections: z > -1 ? z : -1, then z < nz ? z : nz.
				const __m256 z = _mm256_min_ps(_mm256_max_ps(_mm256_fmadd_ps(step, row, origin), lowest), highest);
				const __m256 f = _mm256_round_ps(z, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
				__m256 w = _mm256_sub_ps(z, f);
				if constexpr (Nearest)
					w = _mm256_and_ps(_mm256_cmp_ps(w, _mm256_set1_ps(0.5f), _CMP_GE_OQ), _mm256_set1_ps(1.0f));
				const __m256i i = _mm256_add_epi32(_mm256_cvttps_epi32(f), one);
				// z is monotonic in the row, so the first and last lanes bound the indices.
				const int first = _mm256_cvtsi256_si32(i), end = _mm256_extract_epi32(i, 7);
				const int base = std::min(first, end), span = std::max(first, end) - base;
				const __m256i at = _mm256_sub_epi32(i, _mm256_set1_epi32(base));
				const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(at, 28));
				__m256 low, high;
				windowLookups(mixed, span, base, i, at, upper, low, high);
				_mm256_storeu_ps(sums + v, _mm256_add_ps(_mm256_loadu_ps(sums + v), _mm256_fmadd_ps(w, _mm256_sub_ps(high, low), low)));
				if constexpr (Mode == 1)
				{
					windowLookups(mixed2, span, base, i, at, upper, low, high);
					_mm256_storeu_ps(sums2 + v, _mm256_add_ps(_mm256_loadu_ps(sums2 + v), _mm256_fmadd_ps(w, _mm256_sub_ps(high, low), low)));
				}
			}
			addRemainingRows<Nearest, Mode>(mixed, mixed2, z0, dz, nz, v, rowLast, sums, sums2);
		}

		const bool hasPermutedRows = __builtin_cpu_supports("avx512f");
		const bool hasWindowRows = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
		bool permutedRows = true;

		/// Row y of one channel's slices `first` on into the lines, eight slices and eight voxels at
		/// a time: their 8 x 8 block turned over in registers, each voxel's eight values along z
		/// are one store into its line, where the plain copy stores every value on its own. Returns
		/// the slices done (a multiple of eight); the rest, and the voxels beyond the last whole
		/// eight of the row, are the caller's and this one's plain copies.
		__attribute__((target("avx2"))) int transposeSlices(const ForwardLines& lines, int first, int count, const float* slices, int y)
		{
			const int width = lines.size.x(), height = lines.size.y();
			const int whole = count / 8 * 8;
			for (int z = 0; z < whole; z += 8)
			{
				const float* src = slices + (std::size_t(z) * height + y) * std::size_t(width);
				const std::size_t slice = std::size_t(width) * std::size_t(height);
				const int at = first + z + 1;
				int x = 0;
				for (; x + 8 <= width; x += 8)
				{
					__m256 r[8];
					for (int i = 0; i < 8; ++i)
						r[i] = _mm256_loadu_ps(src + std::size_t(i) * slice + x);
					const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
					const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
					const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
					const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
					const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee);
					const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee);
					const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee);
					const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
					// Voxel x + j of slices z to z + 7: the first four from the low halves, the others from the high ones.
					const __m256 column[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20), _mm256_permute2f128_ps(u2, u6, 0x20),
					                          _mm256_permute2f128_ps(u3, u7, 0x20), _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
					                          _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
					for (int j = 0; j < 8; ++j)
						_mm256_storeu_ps(const_cast<float*>(lines.line(lines.values, x + j, y)) + at, column[j]);
				}
				for (; x < width; ++x)
					for (int i = 0; i < 8; ++i)
						const_cast<float*>(lines.line(lines.values, x, y))[at + i] = src[std::size_t(i) * slice + x];
			}
			return whole;
		}
#endif

		/// One block of detector columns of one frame and what its sums need.
		struct Block
		{
			const ProcessorForwardFrame* frame;
			int firstColumn;
			const ForwardLines* lines;
			Eigen::Vector2i pixels;
			const ProcessorForwardOptions* options;
			/// Per-thread scratch: a line mixed per channel (stride floats) and the rows' sums per
			/// channel and column (blockColumns x height each).
			float* mixed;
			float* mixed2;
			float* sums;
			float* sums2;
			/// The number's runs of rows per column (height + 1 each): where a run starts and ends.
			double* runs;
		};

		/// One plane's samples of a number beside the volume (`mixed` there, after the mixing
		/// along the plane) for rows rowFirst to rowLast of a column, whose z is z0 + v dz (c0 and
		/// dc in doubles): the rows well inside the volume's z range take it whole, as the start
		/// and end of a run in `runs`; the others (within a row of the range's ends, or all of them
		/// where the rows hardly move along z) take the lookup's share of it in `sums`.
		template <bool Nearest>
		inline void addNumber(float mixed, double c0, double dc, float z0, float dz, float nz, int rowFirst, int rowLast, double* runs, float* sums)
		{
			// Whole: bilinear for z in [0, nz - 1]; nearest for z in [-0.5, nz - 0.5).
			const double lo = Nearest ? -0.5 : 0.0, hi = Nearest ? nz - 0.5 : nz - 1.0;
			int runFirst = rowLast + 1, runLast = rowLast;
			if (std::abs(dc) >= 1e-6)
			{
				const double t0 = (lo - c0) / dc, t1 = (hi - c0) / dc;
				// One row to spare on either side for the rounding of z in floats.
				runFirst = std::max(rowFirst, static_cast<int>(std::ceil(std::max(std::min(t0, t1), rowFirst - 2.0))) + 1);
				runLast = std::min(rowLast, static_cast<int>(std::floor(std::min(std::max(t0, t1), rowLast + 2.0))) - 1);
				if (runFirst > runLast)
					runFirst = runLast = rowLast + 1;
				else
				{
					runs[runFirst] += mixed;
					runs[runLast + 1] -= mixed;
				}
			}
			const auto share = [&](int v) {
				float wz;
				const float f = lowerVoxel<Nearest>(z0, dz, v, nz, wz);
				const float low = f >= 0.0f && f < nz ? mixed : 0.0f;
				const float high = f + 1.0f < nz ? mixed : 0.0f;
				sums[v] += low + wz * (high - low);
			};
			for (int v = rowFirst; v < std::min(runFirst, rowLast + 1); ++v)
				share(v);
			for (int v = runFirst > rowLast ? rowLast + 1 : runLast + 1; v <= rowLast; ++v)
				share(v);
		}

		/// Asks for the two lines that a column mixes in plane k. The regrouped volume is several
		/// times the cache, and a block's plane reads a few kilobytes of it: asked for a plane
		/// early, column by column so that the requests spread over the plane's work, they arrive
		/// while the rows of the plane before are summed instead of stalling the mixing.
		inline void prefetchColumnLines(const Column& c, int k, const ForwardLines& lines)
		{
			if (k < c.first || k > c.last)
				return;
			const int nb = lines.size[1 - c.a];
			const double h = std::clamp(c.hOrigin + k * c.hSlope, -1.0, double(nb));
			const int lower = std::min(static_cast<int>(std::floor(h)), nb - 1);
			const std::size_t bytes = std::size_t(lines.stride) * sizeof(float);
			for (const std::vector<float>* v : {&lines.values, &lines.second})
				if (!v->empty())
					for (const int b : {lower, lower + 1})
					{
						const char* line = reinterpret_cast<const char*>(c.a == 0 ? lines.line(*v, k, b) : lines.line(*v, b, k));
						for (std::size_t at = 0; at < bytes; at += 64)
							__builtin_prefetch(line + at, 0, 3);
						__builtin_prefetch(line + bytes - 1, 0, 3);
					}
		}

		/// Mode 0: one channel; 1: two channels from two lines; 2: the second a number on the box.
		/// The hot loop of the processor's forward projection, kept whole: it is inlined into one
		/// clone per instruction set, whose compiler may fuse its multiplies and adds differently
		/// once its parts move, and the processor's projections are to stay the same bit for bit.
		template <bool Nearest, int Mode>
		inline __attribute__((always_inline)) void projectBlock(const Block& block)
		{
			const ForwardLines& lines = *block.lines;
			const ProcessorForwardOptions& options = *block.options;
			const int width = block.pixels.x(), height = block.pixels.y();
			const Eigen::Vector3i& size = lines.size;
			const float nz = static_cast<float>(size.z());
			const Eigen::Matrix<double, 3, 4>& P = block.frame->matrix;
			const Eigen::Matrix3d inverse = P.leftCols<3>().inverse();
			const Eigen::Vector3d source = -inverse * P.col(3);
			const int columns = std::min(blockColumns, width - block.firstColumn);
			Column column[blockColumns];
			int first = size.x() + size.y(), last = -1;
			for (int j = 0; j < columns; ++j)
			{
				column[j] = columnOf(inverse, source, block.firstColumn + j, size, options.spacing);
				if (column[j].first <= column[j].last)
				{
					first = std::min(first, column[j].first);
					last = std::max(last, column[j].last);
				}
			}
			// The number beside a volume (Mode 2) needs no lookups: its samples are whole rows'
			// runs of it in each plane, bar the rows near the volume's bottom and top.
			constexpr int RowMode = Mode == 2 ? 0 : Mode;
			std::fill(block.sums, block.sums + std::size_t(columns) * height, 0.0f);
			if (Mode != 0)
				std::fill(block.sums2, block.sums2 + std::size_t(columns) * height, 0.0f);
			if (Mode == 2)
				std::fill(block.runs, block.runs + std::size_t(columns) * (height + 1), 0.0);
			float* __restrict mixed = block.mixed;
			float* __restrict mixed2 = block.mixed2;
			// Plane by plane over the block's columns: the lines a plane reads for one column are
			// mostly those of its neighbours, and stay in the cache for them.
			const int channels = options.channels;
			float* out = block.frame->out;
			const std::size_t rowFloats = std::size_t(columns) * std::size_t(channels);
			for (int k = first; k <= last; ++k)
			{
				// The frame's rows that the block adds to at its end were last touched by another
				// block long ago: asked for a few planes early, they come from memory meanwhile.
				if (k == std::max(first, last - 3))
					for (int v = 0; v < height; ++v)
					{
						const float* row = out + (std::size_t(v) * width + block.firstColumn) * channels;
						for (std::size_t at = 0; at < rowFloats; at += 16)
							__builtin_prefetch(row + at, 1, 3);
						__builtin_prefetch(row + rowFloats - 1, 1, 3);
					}
				for (int j = 0; j < columns; ++j)
				{
					const Column& c = column[j];
					prefetchColumnLines(c, k + 1, lines);
					if (k < c.first || k > c.last)
						continue;
					const int a = c.a, nb = size[1 - a];
					const double h = std::clamp(c.hOrigin + k * c.hSlope, -1.0, double(nb));
					const int lower = std::min(static_cast<int>(std::floor(h)), nb - 1);
					double wh = h - lower;
					if (Nearest)
						wh = wh >= 0.5 ? 1.0 : 0.0;
					// Rows whose z lies within (-1, nz) in this plane.
					const double c0 = c.zOrigin + k * c.zSlope, dc = c.rowOrigin + k * c.rowSlope;
					int rowFirst = 0, rowLast = height - 1;
					if (std::abs(dc) < 1e-12)
					{
						if (!(c0 > -1.0 && c0 < nz))
							continue;
					}
					else
					{
						const double t0 = (-1.0 - c0) / dc, t1 = (nz - c0) / dc;
						const double lo = std::max(std::min(t0, t1), -1.0), hi = std::min(std::max(t0, t1), double(height));
						rowFirst = std::max(0, static_cast<int>(std::ceil(lo)));
						rowLast = std::min(height - 1, static_cast<int>(std::floor(hi)));
					}
					if (rowFirst > rowLast)
						continue;
					const float z0 = static_cast<float>(c0), dz = static_cast<float>(dc), w = static_cast<float>(wh);
					// The mixed line over the indices these rows' lookups read, with one to spare on
					// either side for the rounding of z between the ends.
					const float zFirst = std::clamp(z0 + dz * static_cast<float>(rowFirst), -1.0f, nz);
					const float zLast = std::clamp(z0 + dz * static_cast<float>(rowLast), -1.0f, nz);
					const int from = std::max(0, static_cast<int>(std::floor(std::min(zFirst, zLast))));
					const int to = std::min(size.z() + 2, static_cast<int>(std::floor(std::max(zFirst, zLast))) + 3);
					const int xl = a == 0 ? k : lower, yl = a == 0 ? lower : k;
					const int xu = a == 0 ? k : lower + 1, yu = a == 0 ? lower + 1 : k;
					const float* __restrict A = lines.line(lines.values, xl, yl);
					const float* __restrict B = lines.line(lines.values, xu, yu);
					if constexpr (Mode == 1)
					{
						// Both channels in one pass: one loop's bookkeeping for the pair.
						const float* __restrict A2 = lines.line(lines.second, xl, yl);
						const float* __restrict B2 = lines.line(lines.second, xu, yu);
#pragma omp simd
						for (int i = from; i <= to; ++i)
						{
							mixed[i] = A[i] + w * (B[i] - A[i]);
							mixed2[i] = A2[i] + w * (B2[i] - A2[i]);
						}
					}
					else
					{
#pragma omp simd
						for (int i = from; i <= to; ++i)
							mixed[i] = A[i] + w * (B[i] - A[i]);
					}
					float* __restrict sums = block.sums + std::size_t(j) * height;
					float* __restrict sums2 = block.sums2 + std::size_t(j) * height;
					if constexpr (Mode == 2)
					{
						// The number mixed as a line holding it would be: this on the volume's voxels,
						// zero beyond them.
						const float below = lower >= 0 ? *options.constant : 0.0f, above = lower + 1 < nb ? *options.constant : 0.0f;
						addNumber<Nearest>(below + w * (above - below), c0, dc, z0, dz, nz, rowFirst, rowLast, block.runs + std::size_t(j) * (height + 1), sums2);
					}
#ifdef KESTRION_PERMUTED_ROWS
					if (permutedRows && hasPermutedRows)
					{
						addPermutedRows<Nearest, RowMode>(mixed, mixed2, z0, dz, nz, rowFirst, rowLast, sums, sums2);
						continue;
					}
					if (permutedRows && hasWindowRows)
					{
						addWindowRows<Nearest, RowMode>(mixed, mixed2, z0, dz, nz, rowFirst, rowLast, sums, sums2);
						continue;
					}
#endif
#pragma omp simd simdlen(16)
					for (int v = rowFirst; v <= rowLast; ++v)
					{
						float wz;
						const float f = lowerVoxel<Nearest>(z0, dz, v, nz, wz);
						const int i = static_cast<int>(f) + 1;
						const float low = mixed[i], high = mixed[i + 1];
						sums[v] += low + wz * (high - low);
						if constexpr (RowMode == 1)
						{
							const float low2 = mixed2[i], high2 = mixed2[i + 1];
							sums2[v] += low2 + wz * (high2 - low2);
						}
					}
				}
			}
			if constexpr (Mode == 2)
				for (int j = 0; j < columns; ++j)
				{
					const double* runs = block.runs + std::size_t(j) * (height + 1);
					float* sums2 = block.sums2 + std::size_t(j) * height;
					double run = 0.0;
					for (int v = 0; v < height; ++v)
					{
						run += runs[v];
						sums2[v] += static_cast<float>(run);
					}
				}
			// Each ray's sum times its length between planes, added into the frame.
			for (int v = 0; v < height; ++v)
				for (int j = 0; j < columns; ++j)
				{
					const Column& c = column[j];
					if (c.first > c.last)
						continue;
					const double along = c.stepZ0 + v * c.stepZ1;
					const float step = static_cast<float>(std::sqrt(c.stepBase + along * along));
					float* pixel = out + (std::size_t(v) * width + block.firstColumn + j) * channels;
					const std::size_t at = std::size_t(j) * height + v;
					if (Mode == 0)
						pixel[options.channel] += step * block.sums[at];
					else
					{
						pixel[0] += step * block.sums[at];
						pixel[1] += step * block.sums2[at];
					}
				}
		}

#define KESTRION_BLOCK_FUNCTION(name, nearest, mode) \
	KESTRION_ROW_CLONES void name(const Block& block) { projectBlock<nearest, mode>(block); }
		KESTRION_BLOCK_FUNCTION(blockSingle, false, 0)
		KESTRION_BLOCK_FUNCTION(blockSingleNearest, true, 0)
		KESTRION_BLOCK_FUNCTION(blockPair, false, 1)
		KESTRION_BLOCK_FUNCTION(blockPairNearest, true, 1)
		KESTRION_BLOCK_FUNCTION(blockConstant, false, 2)
		KESTRION_BLOCK_FUNCTION(blockConstantNearest, true, 2)
#undef KESTRION_BLOCK_FUNCTION
	}

	void ForwardLines::setSlices(int first, int count, const float* slices)
	{
		const int width = size.x(), height = size.y(), c = channels;
		// Rows a few at a time: a thread held back by the system costs the pass a few rows.
#pragma omp parallel for schedule(dynamic, 2)
		for (int y = 0; y < height; ++y)
		{
			int z = 0;
#ifdef KESTRION_PERMUTED_ROWS
			if (c == 1 && hasWindowRows)
				z = transposeSlices(*this, first, count, slices, y);
#endif
			for (; z < count; ++z)
			{
				const float* src = slices + (std::size_t(z) * height + y) * std::size_t(width) * c;
				const int at = first + z + 1;
				for (int x = 0; x < width; ++x)
				{
					const_cast<float*>(line(values, x, y))[at] = src[x * c];
					if (c == 2)
						const_cast<float*>(line(second, x, y))[at] = src[x * c + 1];
				}
			}
		}
	}

	double columnPlaneDeviation(const Eigen::Matrix3d& inverse, const Eigen::Vector3d& source, const Eigen::Vector3i& size, const Eigen::Vector2i& pixels)
	{
		// A ray of row v runs along d0 + v down; the column projects it along d0 + v (0, 0, down.z).
		// The two leave the source together and part linearly with the distance from it along
		// the planes' axis, most at the last row and at the plane farthest from the source; the
		// difference of their slopes grows with the row, so the last row bounds every other.
		const Eigen::Vector3d down = inverse.col(1);
		const double v = pixels.y() - 1;
		double worst = 0.0;
		for (int u = 0; u < pixels.x(); ++u)
		{
			const Eigen::Vector3d d0 = inverse.col(0) * u + inverse.col(2);
			const Eigen::Vector3d actual = d0 + v * down;
			const Eigen::Vector3d projected = d0 + v * Eigen::Vector3d(0.0, 0.0, down.z());
			const int a = std::abs(d0.x()) >= std::abs(d0.y()) ? 0 : 1, b = 1 - a;
			if (actual[a] == 0.0 || projected[a] == 0.0)
				return std::numeric_limits<double>::infinity();
			const double far = std::max(std::abs(0.0 - source[a]), std::abs(size[a] - 1.0 - source[a]));
			const double horizontal = std::abs(actual[b] / actual[a] - projected[b] / projected[a]);
			const double vertical = std::abs(actual.z() / actual[a] - projected.z() / projected[a]);
			worst = std::max(worst, far * std::max(horizontal, vertical));
		}
		return worst;
	}

	void setPermutedForwardRows(bool on)
	{
#ifdef KESTRION_PERMUTED_ROWS
		permutedRows = on;
#else
		(void)on;
#endif
	}

	bool suitsProcessorForwardProjection(const Eigen::Matrix<double, 3, 4>& matrix, const Eigen::Vector3i& size, const Eigen::Vector2i& pixels)
	{
		if (!matrix.allFinite() || pixels.minCoeff() < 1 || size.minCoeff() < 1)
			return false;
		const Eigen::Matrix3d M = matrix.leftCols<3>();
		const double det = M.determinant();
		if (!std::isfinite(det) || std::abs(det) <= 1e-300)
			return false;
		const Eigen::Matrix3d inverse = M.inverse();
		if (!inverse.allFinite())
			return false;
		// Down a detector column the ray turns about z alone: every ray of the column stays in one
		// plane with z, which is what the columns are projected as (their rows step along z by the
		// z part of this alone).
		const Eigen::Vector3d down = inverse.col(1);
		if (!(std::abs(down.z()) > 0.0))
			return false;
		const Eigen::Vector3d source = -inverse * matrix.col(3);
		const double bound = columnPlaneDeviation(inverse, source, size, pixels);
		if (!(bound <= columnPlaneTolerance))
			return false;
		// No ray closer to z than to both x and y, where the shader's samples would run along z.
		for (int u = 0; u < pixels.x(); ++u)
		{
			const Eigen::Vector3d d = inverse.col(0) * u + inverse.col(2);
			const double horizontal = std::max(std::abs(d.x()), std::abs(d.y()));
			for (const int v : {0, pixels.y() - 1})
				if (!(std::abs(d.z() + v * down.z()) < (1.0 - 1e-6) * horizontal))
					return false;
		}
		return true;
	}

	void addProcessorForwardProjection(const std::vector<ProcessorForwardFrame>& frames, const ForwardLines& lines, const Eigen::Vector2i& pixels,
	                                   const ProcessorForwardOptions& options)
	{
		const int height = pixels.y();
		const int blocksPerFrame = (pixels.x() + blockColumns - 1) / blockColumns;
		const std::int64_t tasks = std::int64_t(blocksPerFrame) * std::int64_t(frames.size());
		const int mode = options.constant ? 2 : (lines.channels == 2 ? 1 : 0);
		using Function = void (*)(const Block&);
		const Function functions[2][3] = {{blockSingle, blockPair, blockConstant}, {blockSingleNearest, blockPairNearest, blockConstantNearest}};
		const Function project = functions[options.nearest ? 1 : 0][mode];
#pragma omp parallel
		{
			std::vector<float> mixed(std::size_t(lines.stride) + mixedSpare), mixed2(mixed.size());
			std::vector<float> sums(std::size_t(blockColumns) * height), sums2(sums.size());
			std::vector<double> runs(mode == 2 ? std::size_t(blockColumns) * (height + 1) : 0);
			// Block-major: the threads take the same columns of neighbouring frames at once, whose
			// rays cross nearly the same voxels.
#pragma omp for schedule(dynamic, 1)
			for (std::int64_t t = 0; t < tasks; ++t)
			{
				const std::int64_t f = t % std::int64_t(frames.size()), b = t / std::int64_t(frames.size());
				const Block block{&frames[std::size_t(f)], static_cast<int>(b) * blockColumns, &lines, pixels, &options,
				                  mixed.data(), mixed2.data(), sums.data(), sums2.data(), runs.data()};
				project(block);
			}
		}
	}
}
