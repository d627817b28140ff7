#include "projectors/ProcessorBackprojection.h"
#include "projectors/ProcessorRowVoxel.h"
#include "projectors/ProcessorVectorUnits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <omp.h>
#include <utility>


namespace Kestrion::CT::detail
{
	namespace
	{
		/// The constants of one frame along one row of voxels: h and X - source at x = 0 and their
		/// steps per voxel, and where the frame's band lies.
		struct RowFrame
		{
			float hx, hy, hw, dhx, dhy, dhw;
			float dx, ddx, dyz;
			float scale;
			/// 1 / the isocentre's h.z, by which the density at the isocentre's depth is had.
			float reference;
			const float* band;
			int stride;
			float firstRow, lastBlock, width;
			/// Whether the whole row falls in front of the source and on the frame's pixels, with
			/// a margin: there the constant's share is 1 at every voxel.
			bool interior;
		};

		/// The constants of `frame` along the row of `volume` whose first voxel's centre is X (a
		/// frame of data where `scale` is 1, else of that constant), with whether the row is
		/// interior where `interiorTest` asks; false where the row lies wholly behind the source.
		bool rowOfFrame(RowFrame& f, const ProcessorBackprojectionFrame& frame, const Eigen::Vector3d& X, const ProcessorBackprojectionVolume& volume,
		                const Eigen::Vector2d& pixels, double scale, bool interiorTest)
		{
			const int width = volume.size.x();
			const Eigen::Matrix4d& F = frame.constants;
			const auto h = [&](int c) { return F.col(c).head<3>().dot(X) + F(3, c); };
			f.hx = static_cast<float>(h(0));
			f.hy = static_cast<float>(h(1));
			f.hw = static_cast<float>(h(2));
			f.dhx = static_cast<float>(F(0, 0) * volume.spacing.x());
			f.dhy = static_cast<float>(F(0, 1) * volume.spacing.x());
			f.dhw = static_cast<float>(F(0, 2) * volume.spacing.x());
			// A row wholly behind the source gets nothing from the frame.
			if (!(f.hw > 0.0f) && !(f.hw + (width - 1) * f.dhw > 0.0f))
				return false;
			const Eigen::Vector3d d = X - F.col(3).head<3>();
			f.dx = static_cast<float>(d.x());
			f.ddx = static_cast<float>(volume.spacing.x());
			f.dyz = static_cast<float>(d.y() * d.y() + d.z() * d.z());
			f.scale = static_cast<float>(scale * F(3, 3));
			f.reference = static_cast<float>(1.0 / frame.isocentreDepth);
			f.band = frame.band.values;
			f.stride = static_cast<int>(pixels.x()) + 4;
			f.firstRow = static_cast<float>(frame.band.firstRow);
			f.lastBlock = static_cast<float>(frame.band.rows);
			f.width = static_cast<float>(pixels.x());
			// h is linear along the row: positive at both ends, it is positive all along, and the
			// pixel coordinates then run monotonically between the ends' (a projective map of a
			// segment). The margin covers the floats' rounding of them in the loop.
			// For the constant's rows, and for the rows of data whose constant's sums are added
			// beside them.
			f.interior = false;
			if (interiorTest)
			{
				const double last = width - 1;
				const double w0 = h(2), w1 = w0 + last * F(0, 2) * volume.spacing.x();
				if (w0 > 1e-6 && w1 > 1e-6)
				{
					constexpr double margin = 0.01;
					const double u0 = h(0) / w0, u1 = (h(0) + last * F(0, 0) * volume.spacing.x()) / w1;
					const double v0 = h(1) / w0, v1 = (h(1) + last * F(0, 1) * volume.spacing.x()) / w1;
					const auto inside = [&](double c, double n) { return c >= margin && c <= n - 1.0 - margin; };
					f.interior = inside(u0, pixels.x()) && inside(u1, pixels.x()) && inside(v0, pixels.y()) && inside(v1, pixels.y());
				}
			}
			return true;
		}

		/// The rows of one y of a block (`yi` of its `rowsY`; `centres` their first voxels', slice
		/// by slice) in its `rowsZ` slices from the volume's slice `first` that `frame` reaches
		/// and that lie not wholly behind its source, each into `rows` (rowOfFrame) with its slice
		/// in the block and its centre; their count.
		int frameRowsOfY(const ProcessorBackprojectionFrame& frame, const std::vector<Eigen::Vector3d>& centres, int yi, int rowsY, int first, int rowsZ,
		                 const ProcessorBackprojectionVolume& volume, const Eigen::Vector2d& pixels, double scale, bool interiorTest, RowFrame* rows,
		                 int* slices, const Eigen::Vector3d** rowCentres)
		{
			int count = 0;
			for (int zi = 0; zi < rowsZ; ++zi)
			{
				const int z = first + zi;
				if (z < frame.firstSlice || z > frame.lastSlice)
					continue;
				const Eigen::Vector3d& X = centres[std::size_t(zi) * rowsY + yi];
				if (!rowOfFrame(rows[count], frame, X, volume, pixels, scale, interiorTest))
					continue;
				slices[count] = zi;
				rowCentres[count] = &X;
				++count;
			}
			return count;
		}

		/// min(max(a, lo), hi), lo for NaN: an index made from it stays inside the band.
		inline float clampIndex(float a, float lo, float hi)
		{
			const float m = a > lo ? a : lo;
			return m < hi ? m : hi;
		}

		/// The ray density at h.z = w times the squared ratio of w to the isocentre's depth: the
		/// density the voxel would have at the isocentre's depth.
		inline float atIsocentre(float density, float w, float reference)
		{
			const float q = w * reference;
			return density * (q * q);
		}

		/// Adds one frame along one row: its values (Data) or the constant, and with Sums the
		/// constant 1's share beside them; each weighed by the density at the isocentre's depth
		/// instead of the voxel's where Iso (the values) or IsoSums (the constant's share) say so.
		template <bool Nearest, bool Data, bool Sums, bool Iso = false, bool IsoSums = false>
		inline __attribute__((always_inline)) void addFrameToRow(const RowFrame& frame, float px, float py, int width, float* __restrict acc,
		                                                         float* __restrict sums)
		{
			// Held in registers: loads of the frame's fields in the loop would be masked lanes.
			const RowFrame f = frame;
			const float* __restrict band = f.band;
#pragma omp simd simdlen(16)
			for (int x = 0; x < width; ++x)
			{
				const auto [w, cu, cv, voxelWeight] = rowVoxel(f, static_cast<float>(x));
				const float weight = Iso ? atIsocentre(voxelWeight, w, f.reference) : voxelWeight;
				float value;
				if constexpr (Data)
				{
					const float u = std::floor(cu), v = std::floor(cv);
					float au = cu - u, av = cv - v;
					if constexpr (Nearest)
					{
						au = au >= 0.5f ? 1.0f : 0.0f;
						av = av >= 0.5f ? 1.0f : 0.0f;
					}
					const int column = static_cast<int>(clampIndex(u, -2.0f, f.width)) + 2;
					const int row = static_cast<int>(clampIndex(v - f.firstRow, -2.0f, f.lastBlock)) + 2;
					const int i = row * f.stride + column;
					const float p00 = band[i], p10 = band[i + 1], p01 = band[i + f.stride], p11 = band[i + f.stride + 1];
					const float top = p00 + (p10 - p00) * au;
					const float bottom = p01 + (p11 - p01) * au;
					value = top + (bottom - top) * av;
				}
				else
					value = rowShare(cu, px, Nearest) * rowShare(cv, py, Nearest);
				acc[x] = acc[x] + weight * value;
				if constexpr (Sums)
					sums[x] = sums[x] + (IsoSums ? atIsocentre(voxelWeight, w, f.reference) : voxelWeight) * rowShare(cu, px, Nearest) * rowShare(cv, py, Nearest);
			}
		}

		/// addFrameToRow for the constant on a row whose every voxel falls on the frame's pixels:
		/// the share is 1, so the weight alone is added (the same sum).
		template <bool Iso>
		inline __attribute__((always_inline)) void addInteriorConstantToRow(const RowFrame& frame, int width, float* __restrict acc)
		{
			const RowFrame f = frame;
#pragma omp simd simdlen(16)
			for (int x = 0; x < width; ++x)
			{
				const float fx = static_cast<float>(x);
				const float w = f.hw + fx * f.dhw;
				const float inverse = 1.0f / (w > 1e-30f ? w : 1e-30f);
				const float dx = f.dx + fx * f.ddx;
				const float length = std::sqrt(dx * dx + f.dyz);
				const float density = f.scale * length * (inverse * inverse * inverse);
				const float weight = w > 0.0f ? density : 0.0f;
				acc[x] = acc[x] + (Iso ? atIsocentre(weight, w, f.reference) : weight);
			}
		}

#ifdef KESTRION_PERMUTED_ROWS
		/// The values of a window of 64 floats from `p` at lanes `at` (0 to 63; only the first 32
		/// are loaded where `wide` is false).
		__attribute__((target("avx512f"), always_inline)) inline __m512 windowLookup(const float* p, __m512i at, bool wide)
		{
			const __m512 low = _mm512_permutex2var_ps(_mm512_loadu_ps(p), at, _mm512_loadu_ps(p + 16));
			if (!wide)
				return low;
			const __mmask16 upper = _mm512_cmpge_epi32_mask(at, _mm512_set1_epi32(32));
			const __m512 high = _mm512_permutex2var_ps(_mm512_loadu_ps(p + 32), at, _mm512_loadu_ps(p + 48));
			return _mm512_mask_blend_ps(upper, low, high);
		}

		/// clampIndex over lanes: NaN goes to the lower bound.
		__attribute__((target("avx512f"), always_inline)) inline __m512 clampedLanes(__m512 a, float lo, float hi)
		{
			return _mm512_min_ps(_mm512_max_ps(a, _mm512_set1_ps(lo)), _mm512_set1_ps(hi));
		}

		/// share over lanes.
		template <bool Nearest>
		__attribute__((target("avx512f"), always_inline)) inline __m512 shareLanes(__m512 c, float pixels)
		{
			const __m512 one = _mm512_set1_ps(1.0f);
			if constexpr (Nearest)
				return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(c, _mm512_set1_ps(-0.5f), _CMP_GE_OQ) & _mm512_cmp_ps_mask(c, _mm512_set1_ps(pixels - 0.5f), _CMP_LT_OQ),
				                           one);
			const __m512 m = _mm512_min_ps(_mm512_add_ps(c, one), _mm512_sub_ps(_mm512_set1_ps(pixels), c));
			return _mm512_min_ps(_mm512_max_ps(m, _mm512_setzero_ps()), one);
		}

		/// addFrameToRow with a frame's data, for processors with 512-bit vectors. Sixteen voxels
		/// of a row at a time: they fall on a few neighbouring rows of the band and within a few
		/// dozen of its columns, so that their four neighbours come out of windows of the
		/// rows by permutations, which cost a small share of the gathers of the vectorised loop
		/// (several cycles per lane on these processors). Voxels further apart gather.
		template <bool Nearest, bool Sums, bool Iso, bool IsoSums>
		__attribute__((target("avx512f"))) void addFrameToRowPermuted(const RowFrame& f, float px, float py, int width, float* __restrict acc,
		                                                              float* __restrict sums)
		{
			const __m512 lanes = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
			const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), half = _mm512_set1_ps(0.5f);
			const __m512i oneI = _mm512_set1_epi32(1);
			const float* band = f.band;
			// Windows of 64 floats for the whole row where 16 of its voxels may span more than 30
			// columns, else of 32, rather than a choice per chunk, which the processor mispredicts
			// where the span hovers about 30. In front of the source u runs monotonically along the
			// row, its slope greatest in size where h.z is least, at one of the row's ends.
			const float w0 = f.hw, w1 = f.hw + static_cast<float>(width - 1) * f.dhw;
			bool wide = true;
			if (w0 > 0.0f && w1 > 0.0f)
			{
				const float least = std::min(w0, w1);
				wide = 15.0f * std::abs(f.dhx * f.hw - f.hx * f.dhw) / (least * least) + 2.0f > 30.0f;
			}
			const int widest = wide ? 62 : 30;
			for (int x = 0; x < width; x += 16)
			{
				const int n = std::min(16, width - x);
				const __mmask16 used = static_cast<__mmask16>(n == 16 ? 0xffffu : (1u << n) - 1u);
				const __m512 fx = _mm512_add_ps(_mm512_set1_ps(static_cast<float>(x)), lanes);
				const __m512 w = _mm512_fmadd_ps(fx, _mm512_set1_ps(f.dhw), _mm512_set1_ps(f.hw));
				const __m512 inverse = _mm512_div_ps(one, _mm512_max_ps(w, _mm512_set1_ps(1e-30f)));
				const __m512 cu = _mm512_mul_ps(_mm512_fmadd_ps(fx, _mm512_set1_ps(f.dhx), _mm512_set1_ps(f.hx)), inverse);
				const __m512 cv = _mm512_mul_ps(_mm512_fmadd_ps(fx, _mm512_set1_ps(f.dhy), _mm512_set1_ps(f.hy)), inverse);
				const __m512 dx = _mm512_fmadd_ps(fx, _mm512_set1_ps(f.ddx), _mm512_set1_ps(f.dx));
				const __m512 length = _mm512_sqrt_ps(_mm512_fmadd_ps(dx, dx, _mm512_set1_ps(f.dyz)));
				const __m512 density = _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(f.scale), length), _mm512_mul_ps(_mm512_mul_ps(inverse, inverse), inverse));
				const __m512 voxelWeight = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(w, zero, _CMP_GT_OQ), density);
				const __m512 q = _mm512_mul_ps(w, _mm512_set1_ps(f.reference));
				const __m512 isoWeight = Iso || IsoSums ? _mm512_mul_ps(voxelWeight, _mm512_mul_ps(q, q)) : voxelWeight;
				const __m512 weight = Iso ? isoWeight : voxelWeight;
				const __m512 u = _mm512_roundscale_ps(cu, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
				const __m512 v = _mm512_roundscale_ps(cv, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
				__m512 au = _mm512_sub_ps(cu, u), av = _mm512_sub_ps(cv, v);
				if constexpr (Nearest)
				{
					au = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(au, half, _CMP_GE_OQ), one);
					av = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(av, half, _CMP_GE_OQ), one);
				}
				const __m512i column = _mm512_add_epi32(_mm512_cvttps_epi32(clampedLanes(u, -2.0f, f.width)), _mm512_set1_epi32(2));
				const __m512i row = _mm512_add_epi32(_mm512_cvttps_epi32(clampedLanes(_mm512_sub_ps(v, _mm512_set1_ps(f.firstRow)), -2.0f, f.lastBlock)), _mm512_set1_epi32(2));
				// Lanes past the row's end repeat lane 0's place, so that they widen no window.
				const __m512i columnUsed = _mm512_mask_blend_epi32(used, _mm512_set1_epi32(_mm_cvtsi128_si32(_mm512_castsi512_si128(column))), column);
				const __m512i rowUsed = _mm512_mask_blend_epi32(used, _mm512_set1_epi32(_mm_cvtsi128_si32(_mm512_castsi512_si128(row))), row);
				// The chunk's bounds from its ends, where the lanes run monotonically; where not
				// (rounding by a column, lanes behind the source) from all lanes.
				const __m512i last = _mm512_set1_epi32(n - 1);
				const int c0 = _mm_cvtsi128_si32(_mm512_castsi512_si128(columnUsed));
				const int cn = _mm_cvtsi128_si32(_mm512_castsi512_si128(_mm512_permutexvar_epi32(last, columnUsed)));
				const int r0 = _mm_cvtsi128_si32(_mm512_castsi512_si128(rowUsed));
				const int rn = _mm_cvtsi128_si32(_mm512_castsi512_si128(_mm512_permutexvar_epi32(last, rowUsed)));
				int firstColumn = std::min(c0, cn), lastColumn = std::max(c0, cn), firstRow = std::min(r0, rn), lastRow = std::max(r0, rn);
				__m512i at = _mm512_sub_epi32(columnUsed, _mm512_set1_epi32(firstColumn));
				__m512i offset = _mm512_sub_epi32(rowUsed, _mm512_set1_epi32(firstRow));
				if (_mm512_cmpgt_epu32_mask(at, _mm512_set1_epi32(lastColumn - firstColumn)) | _mm512_cmpgt_epu32_mask(offset, _mm512_set1_epi32(lastRow - firstRow)))
				{
					firstColumn = _mm512_reduce_min_epi32(columnUsed);
					lastColumn = _mm512_reduce_max_epi32(columnUsed);
					firstRow = _mm512_reduce_min_epi32(rowUsed);
					lastRow = _mm512_reduce_max_epi32(rowUsed);
					at = _mm512_sub_epi32(columnUsed, _mm512_set1_epi32(firstColumn));
					offset = _mm512_sub_epi32(rowUsed, _mm512_set1_epi32(firstRow));
				}
				__m512 p00, p10, p01, p11;
				if (lastColumn - firstColumn <= widest && lastRow - firstRow <= 3)
				{
					const __m512i next = _mm512_add_epi32(at, oneI);
					const float* upper = band + std::size_t(firstRow) * f.stride + firstColumn;
					p00 = windowLookup(upper, at, wide);
					p10 = windowLookup(upper, next, wide);
					p01 = p11 = zero;
					// The rows from the first on: a lane whose row is k rows down takes row k as its
					// upper and row k + 1 as its lower one.
					for (int k = 1; k <= lastRow - firstRow + 1; ++k)
					{
						const float* rk = upper + std::size_t(k) * f.stride;
						const __m512 a = windowLookup(rk, at, wide), b = windowLookup(rk, next, wide);
						const __mmask16 above = _mm512_cmpeq_epi32_mask(offset, _mm512_set1_epi32(k - 1));
						p01 = _mm512_mask_blend_ps(above, p01, a);
						p11 = _mm512_mask_blend_ps(above, p11, b);
						const __mmask16 here = _mm512_cmpeq_epi32_mask(offset, _mm512_set1_epi32(k));
						p00 = _mm512_mask_blend_ps(here, p00, a);
						p10 = _mm512_mask_blend_ps(here, p10, b);
					}
				}
				else
				{
					const __m512i i = _mm512_add_epi32(_mm512_mullo_epi32(rowUsed, _mm512_set1_epi32(f.stride)), columnUsed);
					p00 = _mm512_i32gather_ps(i, band, 4);
					p10 = _mm512_i32gather_ps(_mm512_add_epi32(i, oneI), band, 4);
					p01 = _mm512_i32gather_ps(_mm512_add_epi32(i, _mm512_set1_epi32(f.stride)), band, 4);
					p11 = _mm512_i32gather_ps(_mm512_add_epi32(i, _mm512_set1_epi32(f.stride + 1)), band, 4);
				}
				const __m512 top = _mm512_fmadd_ps(_mm512_sub_ps(p10, p00), au, p00);
				const __m512 bottom = _mm512_fmadd_ps(_mm512_sub_ps(p11, p01), au, p01);
				const __m512 value = _mm512_fmadd_ps(_mm512_sub_ps(bottom, top), av, top);
				_mm512_mask_storeu_ps(acc + x, used, _mm512_fmadd_ps(weight, value, _mm512_maskz_loadu_ps(used, acc + x)));
				if constexpr (Sums)
				{
					const __m512 s = _mm512_mul_ps(IsoSums ? isoWeight : voxelWeight, _mm512_mul_ps(shareLanes<Nearest>(cu, px), shareLanes<Nearest>(cv, py)));
					_mm512_mask_storeu_ps(sums + x, used, _mm512_add_ps(_mm512_maskz_loadu_ps(used, sums + x), s));
				}
			}
		}

		/// The values of a window of 16 floats from `p` at lanes `at` (0 to 15; only the first 8
		/// are loaded where `wide` is false), `upper` the lanes at 8 or beyond.
		__attribute__((target("avx2,fma"), always_inline)) inline __m256 windowLookup8(const float* p, __m256i at, __m256 upper, bool wide)
		{
			const __m256 low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), at);
			if (!wide)
				return low;
			return _mm256_blendv_ps(low, _mm256_permutevar8x32_ps(_mm256_loadu_ps(p + 8), at), upper);
		}

		__attribute__((target("avx2,fma"), always_inline)) inline __m256 clampedLanes8(__m256 a, float lo, float hi)
		{
			return _mm256_min_ps(_mm256_max_ps(a, _mm256_set1_ps(lo)), _mm256_set1_ps(hi));
		}

		template <bool Nearest>
		__attribute__((target("avx2,fma"), always_inline)) inline __m256 shareLanes8(__m256 c, float pixels)
		{
			const __m256 one = _mm256_set1_ps(1.0f);
			if constexpr (Nearest)
				return _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(c, _mm256_set1_ps(-0.5f), _CMP_GE_OQ), _mm256_cmp_ps(c, _mm256_set1_ps(pixels - 0.5f), _CMP_LT_OQ)),
				                     one);
			const __m256 m = _mm256_min_ps(_mm256_add_ps(c, one), _mm256_sub_ps(_mm256_set1_ps(pixels), c));
			return _mm256_min_ps(_mm256_max_ps(m, _mm256_setzero_ps()), one);
		}

		/// 1 / a and sqrt(a) by the divider rather than as refined estimates: the divider is
		/// otherwise idle in these loops, whose time goes to the two pipes that multiply and
		/// permute, and the refinements' three or four multiplications per chunk went there.
		__attribute__((target("avx2,fma"), always_inline)) inline __m256 reciprocalLanes(__m256 a) { return _mm256_div_ps(_mm256_set1_ps(1.0f), a); }

		__attribute__((target("avx2,fma"), always_inline)) inline __m256 rootLanes(__m256 a) { return _mm256_sqrt_ps(a); }

		// addFrameToRow with a frame's data, for processors with 256-bit vectors and no 512-bit
		// ones (addFrameToRowWindowed): the scheme of addFrameToRowPermuted with eight voxels at a
		// time and windows of 16 floats (or 8), whose permutations cost a fraction of these
		// processors' gathers. The window starts at the lesser of the chunk's end lanes' columns
		// and rows; chunks with a lane outside it (voxels further apart, u or v not monotonic
		// along the chunk) gather.
		// A segment of the row is taken in two passes, its coordinates and weights first, then
		// its lookups: each lookup's chain of dependences is then short, so that the processor
		// overlaps the loads of many chunks (one pass had them wait for the weights' arithmetic).
		constexpr int windowSegment = 64, windowChunks = windowSegment / 8;

		/// What the first pass over a segment of a row leaves the second, per chunk: its weights,
		/// fractions along v, lanes in the window (or indices of the band where it gathers), lanes
		/// one row down, and the window's corner (-1: gather).
		struct WindowedSegment
		{
			alignas(32) float weights[windowSegment];
			alignas(32) float fractionsV[windowSegment];
			alignas(32) std::int32_t places[windowSegment];
			alignas(32) std::int32_t downs[windowSegment];
			std::int32_t corners[windowChunks];
		};

		/// What a chunk's voxels owe to the frame's columns and depth alone (u and h.z): for rows
		/// whose u and h.z do not change with z, all that the rows of a block's slices share.
		struct ChunkColumns
		{
			__m256 fx, front, inverse, inverse2, dx, cu, au, shareU;
			__m256i column, at, inColumns;
			int firstColumn;
		};

		/// ChunkColumns of the chunk of n voxels (up to 8) from x; columnEnd: the lane of the
		/// chunk's least column.
		template <bool Nearest, bool Wide, bool Shares>
		__attribute__((target("avx2,fma"), always_inline)) inline ChunkColumns columnsOfChunk(const RowFrame& f, float px, int x, int n, __m256i columnEnd)
		{
			const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
			const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
			// The window's columns from its corner: 0 to 15, or 0 to 7.
			const __m256i columnLimit = _mm256_set1_epi32(Wide ? 15 : 7);
			ChunkColumns c;
			c.fx = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x)), lanes);
			const __m256 w = _mm256_fmadd_ps(c.fx, _mm256_set1_ps(f.dhw), _mm256_set1_ps(f.hw));
			c.front = _mm256_cmp_ps(w, zero, _CMP_GT_OQ);
			c.inverse = reciprocalLanes(_mm256_max_ps(w, _mm256_set1_ps(1e-30f)));
			c.inverse2 = _mm256_mul_ps(c.inverse, c.inverse);
			c.cu = _mm256_mul_ps(_mm256_fmadd_ps(c.fx, _mm256_set1_ps(f.dhx), _mm256_set1_ps(f.hx)), c.inverse);
			c.dx = _mm256_fmadd_ps(c.fx, _mm256_set1_ps(f.ddx), _mm256_set1_ps(f.dx));
			const __m256 u = _mm256_round_ps(c.cu, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
			c.au = _mm256_sub_ps(c.cu, u);
			if constexpr (Nearest)
				c.au = _mm256_and_ps(_mm256_cmp_ps(c.au, half, _CMP_GE_OQ), one);
			c.shareU = Shares ? shareLanes8<Nearest>(c.cu, px) : one;
			c.column = _mm256_add_epi32(_mm256_cvttps_epi32(clampedLanes8(u, -2.0f, f.width)), _mm256_set1_epi32(2));
			if (n < 8)
			{
				// Lanes past the row's end repeat the last lane's place, so that they widen no
				// window and the chunk's ends are its lanes 0 and 7.
				const __m256i used = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
				c.column = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(c.column, _mm256_set1_epi32(n - 1)), c.column, used);
			}
			// The window's corner: the lesser of the end lanes' columns and rows, which along a
			// row in front of the source is the same end all along (the pixel coordinates run
			// monotonically). Where rounding or a row that reaches behind the source has it
			// otherwise, a lane falls outside the window and the chunk gathers.
			const __m256i cornerColumn = _mm256_permutevar8x32_epi32(c.column, columnEnd);
			c.firstColumn = _mm256_cvtsi256_si32(cornerColumn);
			c.at = _mm256_sub_epi32(c.column, cornerColumn);
			c.inColumns = _mm256_cmpeq_epi32(_mm256_max_epu32(c.at, columnLimit), columnLimit);
			return c;
		}

		/// The first pass's work on chunk `chunk` of a segment from its ChunkColumns: the row's
		/// own part (v, the distance to the source, the weights) into `out`, and the constant's
		/// sums. rowLimit: the pixel rows below the window's corner a lane may fall on (1 with two
		/// rows' windows, else 0); lastCorner: the last corner row whose window the band holds;
		/// rowEnd: the lane of the chunk's least row. Shares false: the row is interior
		/// (RowFrame::interior), where the constant's share is 1 at every voxel and its sums take
		/// the weight alone.
		template <bool Nearest, bool Sums, bool Iso, bool IsoSums, bool Shares>
		__attribute__((target("avx2,fma"), always_inline)) inline void rowsOfChunk(const RowFrame& f, const ChunkColumns& c, float py, int x, int n, int chunk,
		                                                                          int rowLimit, int lastCorner, __m256i rowEnd, WindowedSegment& out,
		                                                                          float* __restrict sums)
		{
			const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
			const __m256i oneI = _mm256_set1_epi32(1), limit = _mm256_set1_epi32(rowLimit);
			const int k = chunk * 8;
			const __m256 cv = _mm256_mul_ps(_mm256_fmadd_ps(c.fx, _mm256_set1_ps(f.dhy), _mm256_set1_ps(f.hy)), c.inverse);
			// |X - source| / h.z, then the density's / h.z^2, or none at the isocentre's depth
			// (scale times the reference's square instead).
			const __m256 spread = _mm256_and_ps(c.front, _mm256_mul_ps(rootLanes(_mm256_fmadd_ps(c.dx, c.dx, _mm256_set1_ps(f.dyz))), c.inverse));
			const __m256 weightScale = _mm256_set1_ps(Iso ? f.scale * f.reference * f.reference : f.scale);
			_mm256_store_ps(out.weights + k, _mm256_mul_ps(_mm256_mul_ps(weightScale, spread), Iso ? one : c.inverse2));
			const __m256 v = _mm256_round_ps(cv, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
			__m256 av = _mm256_sub_ps(cv, v);
			if constexpr (Nearest)
				av = _mm256_and_ps(_mm256_cmp_ps(av, half, _CMP_GE_OQ), one);
			_mm256_store_ps(out.fractionsV + k, av);
			__m256i row = _mm256_add_epi32(_mm256_cvttps_epi32(clampedLanes8(_mm256_sub_ps(v, _mm256_set1_ps(f.firstRow)), -2.0f, f.lastBlock)), _mm256_set1_epi32(2));
			if (n < 8)
			{
				const __m256i used = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
				row = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(row, _mm256_set1_epi32(n - 1)), row, used);
			}
			const __m256i cornerRow = _mm256_permutevar8x32_epi32(row, rowEnd);
			const int firstRow = _mm256_cvtsi256_si32(cornerRow);
			const __m256i offset = _mm256_sub_epi32(row, cornerRow);
			const __m256i inRows = _mm256_cmpeq_epi32(_mm256_max_epu32(offset, limit), limit);
			const bool windowed = _mm256_movemask_epi8(_mm256_and_si256(c.inColumns, inRows)) == -1 && firstRow <= lastCorner;
			out.corners[chunk] = windowed ? firstRow * f.stride + c.firstColumn : -1;
			_mm256_store_si256(reinterpret_cast<__m256i*>(out.places + k),
			                   windowed ? c.at : _mm256_add_epi32(_mm256_mullo_epi32(row, _mm256_set1_epi32(f.stride)), c.column));
			_mm256_store_si256(reinterpret_cast<__m256i*>(out.downs + k), _mm256_cmpeq_epi32(offset, oneI));
			if constexpr (Sums)
			{
				const __m256 sumScale = _mm256_set1_ps(IsoSums ? f.scale * f.reference * f.reference : f.scale);
				const __m256 sumWeight = _mm256_mul_ps(_mm256_mul_ps(sumScale, spread), IsoSums ? one : c.inverse2);
				const __m256 s = Shares ? _mm256_mul_ps(sumWeight, _mm256_mul_ps(c.shareU, shareLanes8<Nearest>(cv, py))) : sumWeight;
				if (n == 8)
					_mm256_storeu_ps(sums + x, _mm256_add_ps(_mm256_loadu_ps(sums + x), s));
				else
				{
					const __m256i used = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
					_mm256_maskstore_ps(sums + x, used, _mm256_add_ps(_mm256_maskload_ps(sums + x, used), s));
				}
			}
		}

		/// The second pass over the segment [start, end) of a row: the lookups the first left in
		/// `in`, added into acc.
		template <bool Wide, bool TwoRows>
		__attribute__((target("avx2,fma"), always_inline)) inline void lookupSegment(const RowFrame& f, int start, int end, const float* fractionsU,
		                                                                            const WindowedSegment& in, float* __restrict acc)
		{
			const __m256i laneIndices = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
			const float* band = f.band;
			for (int x = start, c = 0; x < end; x += 8, ++c)
			{
				const int n = std::min(8, end - x), k = x - start;
				const __m256i place = _mm256_load_si256(reinterpret_cast<const __m256i*>(in.places + k));
				__m256 p00, p10, p01, p11;
				if (in.corners[c] >= 0)
				{
					const __m256 atUpper = _mm256_castsi256_ps(_mm256_cmpgt_epi32(place, _mm256_set1_epi32(7)));
					const float* upper = band + in.corners[c];
					const float* lower = upper + f.stride;
					const __m256 a = windowLookup8(lower, place, atUpper, Wide), b = windowLookup8(lower + 1, place, atUpper, Wide);
					if constexpr (!TwoRows)
					{
						p00 = windowLookup8(upper, place, atUpper, Wide);
						p10 = windowLookup8(upper + 1, place, atUpper, Wide);
						p01 = a;
						p11 = b;
					}
					else
					{
						// Lanes one row down take the window's second row as their upper and its
						// third as their lower one.
						const __m256 down = _mm256_load_ps(reinterpret_cast<const float*>(in.downs + k));
						const float* third = lower + f.stride;
						p00 = _mm256_blendv_ps(windowLookup8(upper, place, atUpper, Wide), a, down);
						p10 = _mm256_blendv_ps(windowLookup8(upper + 1, place, atUpper, Wide), b, down);
						p01 = _mm256_blendv_ps(a, windowLookup8(third, place, atUpper, Wide), down);
						p11 = _mm256_blendv_ps(b, windowLookup8(third + 1, place, atUpper, Wide), down);
					}
				}
				else
				{
					p00 = _mm256_i32gather_ps(band, place, 4);
					p10 = _mm256_i32gather_ps(band + 1, place, 4);
					p01 = _mm256_i32gather_ps(band + f.stride, place, 4);
					p11 = _mm256_i32gather_ps(band + f.stride + 1, place, 4);
				}
				const __m256 au = _mm256_load_ps(fractionsU + k), av = _mm256_load_ps(in.fractionsV + k);
				const __m256 top = _mm256_fmadd_ps(_mm256_sub_ps(p10, p00), au, p00);
				const __m256 bottom = _mm256_fmadd_ps(_mm256_sub_ps(p11, p01), au, p01);
				const __m256 value = _mm256_fmadd_ps(_mm256_sub_ps(bottom, top), av, top);
				const __m256 weight = _mm256_load_ps(in.weights + k);
				if (n == 8)
					_mm256_storeu_ps(acc + x, _mm256_fmadd_ps(weight, value, _mm256_loadu_ps(acc + x)));
				else
				{
					const __m256i used = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), laneIndices);
					_mm256_maskstore_ps(acc + x, used, _mm256_fmadd_ps(weight, value, _mm256_maskload_ps(acc + x, used)));
				}
			}
		}

		/// The lanes of a chunk's least column (of u) and row (of v): from the sign of the pixel
		/// coordinates' slope along the row (h.z > 0), with h.x, h.y and h.z at x = 0 and their
		/// steps.
		__attribute__((target("avx2,fma"), always_inline)) inline __m256i leastLane(float h, float dh, float hw, float dhw)
		{
			return _mm256_set1_epi32(dh * hw - h * dhw < 0.0f ? 7 : 0);
		}

		/// The 256-bit windows' scheme (at windowSegment) for one row.
		template <bool Nearest, bool Sums, bool Iso, bool IsoSums, bool Wide, bool TwoRows, bool Shares = true>
		__attribute__((target("avx2,fma"))) void addFrameToRowWindowed(const RowFrame& f, float px, float py, int width, float* __restrict acc,
		                                                               float* __restrict sums)
		{
			// Two rows' windows read a third row, which the band has below a corner above its
			// last ring row.
			const int lastCorner = TwoRows ? static_cast<int>(f.lastBlock) + 1 : std::numeric_limits<int>::max();
			alignas(32) float fractionsU[windowSegment];
			WindowedSegment segment;
			const __m256i columnEnd = leastLane(f.hx, f.dhx, f.hw, f.dhw), rowEnd = leastLane(f.hy, f.dhy, f.hw, f.dhw);
			for (int start = 0; start < width; start += windowSegment)
			{
				const int end = std::min(width, start + windowSegment);
				for (int x = start, c = 0; x < end; x += 8, ++c)
				{
					const int n = std::min(8, end - x);
					const ChunkColumns columns = columnsOfChunk<Nearest, Wide, Sums && Shares>(f, px, x, n, columnEnd);
					_mm256_store_ps(fractionsU + (x - start), columns.au);
					rowsOfChunk<Nearest, Sums, Iso, IsoSums, Shares>(f, columns, py, x, n, c, TwoRows ? 1 : 0, lastCorner, rowEnd, segment, sums);
				}
				lookupSegment<Wide, TwoRows>(f, start, end, fractionsU, segment, acc);
			}
		}

		/// The most slices of a block whose rows addFrameToSlicesWindowed takes together.
		constexpr int sharedSlices = 8;

		/// addFrameToRowWindowed for the rows of one y in `count` slices (up to sharedSlices)
		/// whose u and h.z the frame's z does not change (addProcessorBackprojection decides):
		/// their ChunkColumns come from the first row's constants once per chunk for all of
		/// them, and the rest per row. twoRows: per row, whether its voxels fall on two rows of
		/// pixels.
		template <bool Nearest, bool Sums, bool Iso, bool IsoSums, bool Wide, bool Shares>
		__attribute__((target("avx2,fma"))) void addFrameToSlicesWindowed(const RowFrame* rows, int count, const bool* twoRows, float px, float py, int width,
		                                                                  float* const* accs, float* const* sums)
		{
			const RowFrame& first = rows[0];
			int lastCorner[sharedSlices], rowLimit[sharedSlices];
			__m256i rowEnd[sharedSlices];
			for (int s = 0; s < count; ++s)
			{
				lastCorner[s] = twoRows[s] ? static_cast<int>(rows[s].lastBlock) + 1 : std::numeric_limits<int>::max();
				rowLimit[s] = twoRows[s] ? 1 : 0;
				// The shared h.z, as the rows' v is made with it.
				rowEnd[s] = leastLane(rows[s].hy, rows[s].dhy, first.hw, first.dhw);
			}
			alignas(32) float fractionsU[windowSegment];
			WindowedSegment segments[sharedSlices];
			const __m256i columnEnd = leastLane(first.hx, first.dhx, first.hw, first.dhw);
			for (int start = 0; start < width; start += windowSegment)
			{
				const int end = std::min(width, start + windowSegment);
				for (int x = start, c = 0; x < end; x += 8, ++c)
				{
					const int n = std::min(8, end - x);
					const ChunkColumns columns = columnsOfChunk<Nearest, Wide, Sums && Shares>(first, px, x, n, columnEnd);
					_mm256_store_ps(fractionsU + (x - start), columns.au);
					for (int s = 0; s < count; ++s)
						rowsOfChunk<Nearest, Sums, Iso, IsoSums, Shares>(rows[s], columns, py, x, n, c, rowLimit[s], lastCorner[s], rowEnd[s], segments[s],
						                                                 Sums ? sums[s] : nullptr);
				}
				for (int s = 0; s < count; ++s)
					if (twoRows[s])
						lookupSegment<Wide, true>(rows[s], start, end, fractionsU, segments[s], accs[s]);
					else
						lookupSegment<Wide, false>(rows[s], start, end, fractionsU, segments[s], accs[s]);
			}
		}

		/// Whether eight voxels of a row may span more than 7 columns (windows of 16 floats), and
		/// whether its voxels fall on more than one row of pixels, for h.z `hw` at x = 0 and its
		/// step `dhw`.
		struct RowWindows
		{
			bool wide, twoRows;
		};
		inline RowWindows rowWindows(const RowFrame& f, float hw, float dhw, int width)
		{
			const float w0 = hw, w1 = hw + static_cast<float>(width - 1) * dhw;
			if (!(w0 > 0.0f && w1 > 0.0f))
				return {true, true};
			const float least = std::min(w0, w1);
			// The pixel rows run monotonically between the ends'; the margin covers their
			// rounding in the loop (a chunk off its row then gathers).
			const float v0 = f.hy / w0, v1 = (f.hy + static_cast<float>(width - 1) * f.dhy) / w1;
			return {7.0f * std::abs(f.dhx * hw - f.hx * dhw) / (least * least) + 2.0f > 7.0f,
			        std::floor(std::min(v0, v1) - 0.01f) != std::floor(std::max(v0, v1) + 0.01f)};
		}

		/// addFrameToRowWindowed for one row, with windows of 16 floats where eight of its voxels
		/// may span more than 7 columns, else of 8 (chosen as addFrameToRowPermuted chooses), and
		/// the lookups of two neighbouring rows of windows where the row's voxels fall on more
		/// than one row of pixels: a choice per row, which the processor predicts, rather than per
		/// chunk, which it would not where the chunks that cross a pixel row are many.
		template <bool Nearest, bool Sums, bool Iso, bool IsoSums>
		__attribute__((target("avx2,fma"))) void addFrameToRowWindowedRow(const RowFrame& f, float px, float py, int width, float* __restrict acc,
		                                                                  float* __restrict sums)
		{
			const auto [wide, twoRows] = rowWindows(f, f.hw, f.dhw, width);
			if (Sums && f.interior)
			{
				if (wide)
					(twoRows ? addFrameToRowWindowed<Nearest, Sums, Iso, IsoSums, true, true, false> : addFrameToRowWindowed<Nearest, Sums, Iso, IsoSums, true, false, false>)(
					    f, px, py, width, acc, sums);
				else
					(twoRows ? addFrameToRowWindowed<Nearest, Sums, Iso, IsoSums, false, true, false> : addFrameToRowWindowed<Nearest, Sums, Iso, IsoSums, false, false, false>)(
					    f, px, py, width, acc, sums);
			}
			else if (wide)
				(twoRows ? addFrameToRowWindowed<Nearest, Sums, Iso, IsoSums, true, true> : addFrameToRowWindowed<Nearest, Sums, Iso, IsoSums, true, false>)(
				    f, px, py, width, acc, sums);
			else
				(twoRows ? addFrameToRowWindowed<Nearest, Sums, Iso, IsoSums, false, true> : addFrameToRowWindowed<Nearest, Sums, Iso, IsoSums, false, false>)(
				    f, px, py, width, acc, sums);
		}

		/// addFrameToSlicesWindowed with the windows' width chosen as addFrameToRowWindowedRow
		/// chooses it, from the first row's u and the shared h.z, and each row's rows of pixels.
		template <bool Nearest, bool Sums, bool Iso, bool IsoSums>
		__attribute__((target("avx2,fma"))) void addFrameToSlicesWindowedRows(const RowFrame* rows, int count, float px, float py, int width, float* const* accs,
		                                                                      float* const* sums)
		{
			bool twoRows[sharedSlices], interior = true;
			for (int s = 0; s < count; ++s)
			{
				twoRows[s] = rowWindows(rows[s], rows[0].hw, rows[0].dhw, width).twoRows;
				interior = interior && rows[s].interior;
			}
			const bool wide = rowWindows(rows[0], rows[0].hw, rows[0].dhw, width).wide;
			if (Sums && interior)
				(wide ? addFrameToSlicesWindowed<Nearest, Sums, Iso, IsoSums, true, false> : addFrameToSlicesWindowed<Nearest, Sums, Iso, IsoSums, false, false>)(
				    rows, count, twoRows, px, py, width, accs, sums);
			else
				(wide ? addFrameToSlicesWindowed<Nearest, Sums, Iso, IsoSums, true, true> : addFrameToSlicesWindowed<Nearest, Sums, Iso, IsoSums, false, true>)(
				    rows, count, twoRows, px, py, width, accs, sums);
		}

		const bool hasPermutedRows = __builtin_cpu_supports("avx512f");
		bool permutedRows = hasPermutedRows;
		// Without 512-bit vectors, the windows of 256-bit ones.
		const bool hasWindowedRows = !hasPermutedRows && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
		bool windowedRows = hasWindowedRows;
#endif

#ifdef KESTRION_PERMUTED_ROWS
#define KESTRION_PERMUTED_FRAMES(nearest, data, sums, iso, isoSums)                                       \
	if constexpr (data)                                                                                    \
		if (permutedRows)                                                                                  \
		{                                                                                                  \
			for (int n = 0; n < count; ++n)                                                                \
				addFrameToRowPermuted<nearest, sums, iso, isoSums>(frames[n], px, py, width, acc, sumsRow); \
			return;                                                                                        \
		}                                                                                                  \
	if constexpr (data)                                                                                    \
		if (windowedRows)                                                                                  \
		{                                                                                                  \
			for (int n = 0; n < count; ++n)                                                                \
				addFrameToRowWindowedRow<nearest, sums, iso, isoSums>(frames[n], px, py, width, acc, sumsRow); \
			return;                                                                                        \
		}
#else
#define KESTRION_PERMUTED_FRAMES(nearest, data, sums, iso, isoSums)
#endif
#define KESTRION_ROW_FUNCTION(name, nearest, sums, iso, isoSums)                                                                  \
	KESTRION_ROW_CLONES void name(const RowFrame* frames, int count, float px, float py, int width, float* acc, float* sumsRow)   \
	{                                                                                                                             \
		KESTRION_PERMUTED_FRAMES(nearest, true, sums, iso, isoSums)                                                                \
		for (int n = 0; n < count; ++n)                                                                                           \
			addFrameToRow<nearest, true, sums, iso, isoSums>(frames[n], px, py, width, acc, sumsRow);                             \
	}
#define KESTRION_CONSTANT_ROW_FUNCTION(name, nearest, iso)                                                                    \
	KESTRION_ROW_CLONES void name(const RowFrame* frames, int count, float px, float py, int width, float* acc, float* sumsRow) \
	{                                                                                                                             \
		for (int n = 0; n < count; ++n)                                                                                           \
			if (frames[n].interior)                                                                                               \
				addInteriorConstantToRow<iso>(frames[n], width, acc);                                                             \
			else                                                                                                                  \
				addFrameToRow<nearest, false, false, iso>(frames[n], px, py, width, acc, sumsRow);                                \
	}
		KESTRION_CONSTANT_ROW_FUNCTION(rowConstant, false, false)
		KESTRION_CONSTANT_ROW_FUNCTION(rowConstantNearest, true, false)
		KESTRION_CONSTANT_ROW_FUNCTION(rowConstantIso, false, true)
		KESTRION_CONSTANT_ROW_FUNCTION(rowConstantIsoNearest, true, true)
#undef KESTRION_CONSTANT_ROW_FUNCTION
		KESTRION_ROW_FUNCTION(rowData, false, false, false, false)
		KESTRION_ROW_FUNCTION(rowDataNearest, true, false, false, false)
		KESTRION_ROW_FUNCTION(rowDataIso, false, false, true, false)
		KESTRION_ROW_FUNCTION(rowDataIsoNearest, true, false, true, false)
		KESTRION_ROW_FUNCTION(rowDataSums, false, true, false, false)
		KESTRION_ROW_FUNCTION(rowDataSumsNearest, true, true, false, false)
		KESTRION_ROW_FUNCTION(rowDataIsoSums, false, true, false, true)
		KESTRION_ROW_FUNCTION(rowDataIsoSumsNearest, true, true, false, true)
#undef KESTRION_ROW_FUNCTION

		using Row = void (*)(const RowFrame*, int, float, float, int, float*, float*);
		/// The row function for frames of data (or the constant), with the constant's sums beside
		/// the data or not, each weighed at the voxel's depth or the isocentre's.
		Row rowFunction(bool data, bool sums, bool nearest, bool valuesAtIsocentre, bool sumsAtIsocentre)
		{
			if (!data)
				return valuesAtIsocentre ? (nearest ? rowConstantIsoNearest : rowConstantIso) : (nearest ? rowConstantNearest : rowConstant);
			if (sums)
				return sumsAtIsocentre ? (nearest ? rowDataIsoSumsNearest : rowDataIsoSums) : (nearest ? rowDataSumsNearest : rowDataSums);
			return valuesAtIsocentre ? (nearest ? rowDataIsoNearest : rowDataIso) : (nearest ? rowDataNearest : rowData);
		}
	}

#ifdef KESTRION_PERMUTED_ROWS
	namespace
	{
		/// Whether the rows of one y from the slice of centre `first` to that of `last` take u and
		/// h.z from the constants of the row of centre `reference` among them
		/// (addFrameToSlicesWindowed), for the frame's matrix F and rows of `width` voxels `step`
		/// apart. On a circular scan about the volume's z axis they do not depend on z, but
		/// matrices written to a few digits leave them a trace of it (6 digits: h.x's step in z
		/// some 2e-7 of its step in x), and so the test is a bound, not an exact zero. Along a row
		/// in front of the source (h.z > 0 at both ends, so all along) a slice dz from the
		/// reference has h.x and h.z larger by a = F(2, 0) dz and b = F(2, 2) dz, so that its
		/// u = (h.x + a) / (h.z + b) is the reference's u plus (a - u b) / (h.z + b), and its h.z
		/// the reference's times 1 + b / h.z. A row's own float arithmetic carries u to about
		/// 2^-23 |u| (the roundings of h.x, which at a row's end is u h.z, of its step, of 1 / h.z
		/// and of the product: 2^-24 each) and h.z to 2^-24 relative. The shared values are taken
		/// where, over the slices' span, u moves by at most 2^-27 of the row's largest |u| (at an
		/// end: u runs monotonically along the row) and h.z by at most 2^-27 relative: a
		/// sixteenth of that rounding of u and an eighth of h.z's, so that the result stays at
		/// the float path's own accuracy. Rounding the shared h.x and h.z to floats for one slice
		/// instead of each costs at most the same one rounding. Elsewhere (a tilted detector, a
		/// source off the slices' plane) each row takes its own.
		bool sharesColumns(const Eigen::Matrix4d& F, const Eigen::Vector3d& reference, const Eigen::Vector3d& first, const Eigen::Vector3d& last, double step,
		                   int width)
		{
			const double span = width - 1.0;
			const auto depths = [&](const Eigen::Vector3d& X) {
				const double w0 = F.col(2).head<3>().dot(X) + F(3, 2);
				return std::pair{w0, w0 + span * F(0, 2) * step};
			};
			const auto [a0, a1] = depths(first);
			const auto [b0, b1] = depths(last);
			const double least = std::min({a0, a1, b0, b1}), most = std::max({a0, a1, b0, b1});
			// Rows well in front of the source all along, so that no lane's h.z rounds to 0.
			if (!(least > 1e-3 * most))
				return false;
			const auto [r0, r1] = depths(reference);
			const double hx0 = F.col(0).head<3>().dot(reference) + F(3, 0);
			const double largest = std::max(std::abs(hx0 / r0), std::abs((hx0 + span * F(0, 0) * step) / r1));
			const double dz = std::max(std::abs(first.z() - reference.z()), std::abs(last.z() - reference.z()));
			const double a = std::abs(F(2, 0)) * dz, b = std::abs(F(2, 2)) * dz;
			constexpr double bound = 1.0 / (1 << 27);
			return (a + largest * b) / least <= bound * largest && b / least <= bound;
		}

		using Slices = void (*)(const RowFrame*, int, float, float, int, float* const*, float* const*);
		/// The function for the rows of one y in a block's slices together (rowFunction's cases):
		/// for frames of data looked up through windows of 256-bit vectors, else none.
		Slices slicesFunction(bool data, bool sums, bool nearest, bool valuesAtIsocentre, bool sumsAtIsocentre)
		{
			if (!data || !windowedRows)
				return nullptr;
			if (sums)
				return sumsAtIsocentre ? (nearest ? addFrameToSlicesWindowedRows<true, true, false, true> : addFrameToSlicesWindowedRows<false, true, false, true>)
				                       : (nearest ? addFrameToSlicesWindowedRows<true, true, false, false> : addFrameToSlicesWindowedRows<false, true, false, false>);
			return valuesAtIsocentre ? (nearest ? addFrameToSlicesWindowedRows<true, false, true, false> : addFrameToSlicesWindowedRows<false, false, true, false>)
			                         : (nearest ? addFrameToSlicesWindowedRows<true, false, false, false> : addFrameToSlicesWindowedRows<false, false, false, false>);
		}

		/// Whether a block's rows are taken along z (addBlockAlongZ) where they may be.
		bool alongZ = true;

		/// A frame's band column by column (the backprojection's lookups along z walk a column):
		/// column c's rows from `values` + c * stride, with zeros past the band's rows for the
		/// windows that reach beyond them.
		struct BandColumns
		{
			std::vector<float> values;
			int stride = 0;
		};

		/// The lanes' share of a frame's rows of one y in a block's slices, one lane per slice:
		/// the reference row's constants (the middle one of those the frame reaches), which its
		/// u, h.z and weights' column part come from, each lane's h.y and squared distance to
		/// the source across the row, and which lanes the frame reaches.
		struct SliceLanes
		{
			RowFrame reference;
			alignas(32) float hy[8];
			alignas(32) float dyz[8];
			alignas(32) std::int32_t reached[8];
			bool any = false;
		};

		/// Eight rows of a band column `a` mixed with the next column `b` by u's fraction: what a
		/// bilinear lookup's top (or bottom) is at each row.
		__attribute__((target("avx2,fma"), always_inline)) inline __m256 mixedRows(const float* a, const float* b, __m256 fraction)
		{
			const __m256 p = _mm256_loadu_ps(a);
			return _mm256_fmadd_ps(_mm256_sub_ps(_mm256_loadu_ps(b), p), fraction, p);
		}

		/// addFrameToSlicesWindowed's arithmetic for one column of a block (the voxels of one x
		/// and y in its slices, one per lane), with the frame's band by columns: the lanes share
		/// the column's u, so that the two band columns about it are mixed by u's fraction once
		/// over a window of rows (what the top and bottom of each lane's bilinear lookup are) and
		/// each lane then takes two of the mixed values. Returns the column's eight sums `sum`
		/// with the frame's share added where the frame reaches the lane's slice. The same floats
		/// as along x, operation for operation.
		template <bool Nearest, bool Iso>
		__attribute__((target("avx2,fma"), always_inline)) inline __m256 addColumnAlongZ(const SliceLanes& lanes, const BandColumns& columns, float fx, float inverse,
		                                                                                float inverse2, float dx, float au, int column, bool front, __m256 sum)
		{
			const RowFrame& f = lanes.reference;
			const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
			const __m256 inv = _mm256_set1_ps(inverse);
			const __m256 cv = _mm256_mul_ps(_mm256_fmadd_ps(_mm256_set1_ps(fx), _mm256_set1_ps(f.dhy), _mm256_load_ps(lanes.hy)), inv);
			const __m256 dxs = _mm256_set1_ps(dx);
			const __m256 root = rootLanes(_mm256_fmadd_ps(dxs, dxs, _mm256_load_ps(lanes.dyz)));
			const __m256 spread = front ? _mm256_mul_ps(root, inv) : _mm256_setzero_ps();
			const __m256 weightScale = _mm256_set1_ps(Iso ? f.scale * f.reference * f.reference : f.scale);
			const __m256 weight = _mm256_mul_ps(_mm256_mul_ps(weightScale, spread), Iso ? one : _mm256_set1_ps(inverse2));
			const __m256 v = _mm256_round_ps(cv, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
			__m256 av = _mm256_sub_ps(cv, v);
			if constexpr (Nearest)
				av = _mm256_and_ps(_mm256_cmp_ps(av, half, _CMP_GE_OQ), one);
			const __m256i reached = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.reached));
			__m256i row = _mm256_add_epi32(_mm256_cvttps_epi32(clampedLanes8(_mm256_sub_ps(v, _mm256_set1_ps(f.firstRow)), -2.0f, f.lastBlock)), _mm256_set1_epi32(2));
			const int r0 = _mm256_cvtsi256_si32(row), r7 = _mm256_extract_epi32(row, 7);
			const int corner = std::min(r0, r7), span = std::max(r0, r7) - corner;
			const __m256i offset = _mm256_sub_epi32(row, _mm256_set1_epi32(corner));
			// The rows run monotonically along z up to rounding; where a lane falls outside the
			// ends' span, or the span is wider than 31 rows, the lanes gather.
			const __m256i spanLimit = _mm256_set1_epi32(span);
			const bool inSpan = _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_max_epu32(offset, spanLimit), spanLimit)) == -1;
			const float* left = columns.values.data() + std::size_t(column) * columns.stride;
			const float* right = left + columns.stride;
			const __m256 fraction = _mm256_set1_ps(au);
			__m256 top, bottom;
			if (inSpan && span <= 30)
			{
				const float* a = left + corner;
				const float* b = right + corner;
				const __m256i next = _mm256_add_epi32(offset, _mm256_set1_epi32(1));
				const __m256 q0 = mixedRows(a, b, fraction), q1 = mixedRows(a + 8, b + 8, fraction);
				const __m256 high = _mm256_castsi256_ps(_mm256_cmpgt_epi32(offset, _mm256_set1_epi32(7)));
				const __m256 highNext = _mm256_castsi256_ps(_mm256_cmpgt_epi32(next, _mm256_set1_epi32(7)));
				top = _mm256_blendv_ps(_mm256_permutevar8x32_ps(q0, offset), _mm256_permutevar8x32_ps(q1, offset), high);
				bottom = _mm256_blendv_ps(_mm256_permutevar8x32_ps(q0, next), _mm256_permutevar8x32_ps(q1, next), highNext);
				if (span > 14)
				{
					const __m256 q2 = mixedRows(a + 16, b + 16, fraction), q3 = mixedRows(a + 24, b + 24, fraction);
					const __m256 far = _mm256_castsi256_ps(_mm256_cmpgt_epi32(offset, _mm256_set1_epi32(15)));
					const __m256 farNext = _mm256_castsi256_ps(_mm256_cmpgt_epi32(next, _mm256_set1_epi32(15)));
					const __m256 highFar = _mm256_castsi256_ps(_mm256_cmpgt_epi32(offset, _mm256_set1_epi32(23)));
					const __m256 highFarNext = _mm256_castsi256_ps(_mm256_cmpgt_epi32(next, _mm256_set1_epi32(23)));
					top = _mm256_blendv_ps(top, _mm256_blendv_ps(_mm256_permutevar8x32_ps(q2, offset), _mm256_permutevar8x32_ps(q3, offset), highFar), far);
					bottom = _mm256_blendv_ps(bottom, _mm256_blendv_ps(_mm256_permutevar8x32_ps(q2, next), _mm256_permutevar8x32_ps(q3, next), highFarNext), farNext);
				}
			}
			else
			{
				const __m256 p00 = _mm256_i32gather_ps(left, row, 4), p01 = _mm256_i32gather_ps(left + 1, row, 4);
				const __m256 p10 = _mm256_i32gather_ps(right, row, 4), p11 = _mm256_i32gather_ps(right + 1, row, 4);
				top = _mm256_fmadd_ps(_mm256_sub_ps(p10, p00), fraction, p00);
				bottom = _mm256_fmadd_ps(_mm256_sub_ps(p11, p01), fraction, p01);
			}
			const __m256 value = _mm256_fmadd_ps(_mm256_sub_ps(bottom, top), av, top);
			return _mm256_blendv_ps(sum, _mm256_fmadd_ps(weight, value, sum), _mm256_castsi256_ps(reached));
		}

		/// What addBlockAlongZ takes from a frame's ChunkColumns for each of the chunk's columns.
		struct ChunkLanes
		{
			alignas(32) float fx[8], inverse[8], inverse2[8], dx[8], au[8];
			alignas(32) std::int32_t column[8], front[8];
		};

		/// The frames of a block taken together over each column, so that its sums are loaded and
		/// stored once for all of them.
		constexpr int framesTogether = 4;

		/// The frames' backprojection into one block's columns (`acc`: per y and x of the block the
		/// eight slices' sums), with `lanes` per frame and y of the block.
		template <bool Nearest, bool Iso>
		__attribute__((target("avx2,fma"))) void addBlockAlongZ(const std::vector<SliceLanes>& lanes, const std::vector<BandColumns>& columns, int frames, int rowsY,
		                                                        float px, int width, float* acc)
		{
			ChunkLanes chunks[framesTogether];
			const SliceLanes* taken[framesTogether];
			// The block's y inside its chunks of x: their columns fall on nearly the same band
			// columns, which then stay in the core's first cache for all of them. A few frames
			// at a time over each column: its sums go to and from the cache once for all of them
			// (each voxel still adds the frames in order).
			for (int n0 = 0; n0 < frames; n0 += framesTogether)
				for (int x = 0; x < width; x += 8)
					for (int yi = 0; yi < rowsY; ++yi)
					{
						const int count = std::min(8, width - x);
						int k = 0;
						int frameOf[framesTogether];
						for (int n = n0; n < std::min(frames, n0 + framesTogether); ++n)
						{
							const SliceLanes& l = lanes[std::size_t(n) * rowsY + yi];
							if (!l.any)
								continue;
							const RowFrame& f = l.reference;
							const ChunkColumns c = columnsOfChunk<Nearest, true, false>(f, px, x, count, leastLane(f.hx, f.dhx, f.hw, f.dhw));
							ChunkLanes& out = chunks[k];
							_mm256_store_ps(out.fx, c.fx);
							_mm256_store_ps(out.inverse, c.inverse);
							_mm256_store_ps(out.inverse2, c.inverse2);
							_mm256_store_ps(out.dx, c.dx);
							_mm256_store_ps(out.au, c.au);
							_mm256_store_si256(reinterpret_cast<__m256i*>(out.column), c.column);
							_mm256_store_si256(reinterpret_cast<__m256i*>(out.front), _mm256_castps_si256(c.front));
							taken[k] = &l;
							frameOf[k] = n;
							++k;
						}
						if (k == 0)
							continue;
						float* row = acc + (std::size_t(yi) * width + x) * 8;
						for (int j = 0; j < count; ++j)
						{
							__m256 sum = _mm256_load_ps(row + 8 * j);
							for (int g = 0; g < k; ++g)
							{
								const ChunkLanes& c = chunks[g];
								sum = addColumnAlongZ<Nearest, Iso>(*taken[g], columns[std::size_t(frameOf[g])], c.fx[j], c.inverse[j], c.inverse2[j], c.dx[j], c.au[j],
								                                    c.column[j], c.front[j] != 0, sum);
							}
							_mm256_store_ps(row + 8 * j, sum);
						}
					}
		}

		/// Rows per block, up to `most`, for which `zBlocks` rows of blocks keep `threads` threads
		/// busiest: blocks along z take alike long, and a call's blocks are few beside the threads
		/// (a slab of 64 slices of 256 rows in blocks of 64: 32 blocks, 7 threads idle for 3 of the
		/// last round's 7), so a count that the threads divide is worth a few rows less.
		int evenBlockRows(int height, int most, std::int64_t zBlocks, int threads)
		{
			const auto count = [&](int rows) { return (height + rows - 1) / rows * zBlocks; };
			const auto loss = [&](int rows) {
				const std::int64_t blocks = count(rows), rounds = (blocks + threads - 1) / threads;
				return double(rounds * threads) / double(blocks);
			};
			int best = most;
			for (int rows = most - 1; rows >= std::max(1, most / 2); --rows)
				if (loss(rows) < loss(best) - 1e-9)
					best = rows;
			return best;
		}

		/// The SliceLanes of a block (slices z0 to z0 + rowsZ of the call's, `rowsY` rows whose
		/// first voxels' centres are `centres`, slice by slice) for each frame and y, into `lanes`; false where a frame's rows of some y do not share their
		/// columns (sharesColumns), which the block then takes along x.
		bool blockAlongZ(const std::vector<ProcessorBackprojectionFrame>& frames, const ProcessorBackprojectionVolume& volume, const Eigen::Vector2d& pixels,
		                 int firstSlice, int z0, int rowsZ, int rowsY, const std::vector<Eigen::Vector3d>& centres, std::vector<SliceLanes>& lanes)
		{
			const int width = volume.size.x();
			lanes.resize(frames.size() * std::size_t(rowsY));
			for (std::size_t n = 0; n < frames.size(); ++n)
				for (int yi = 0; yi < rowsY; ++yi)
				{
					const ProcessorBackprojectionFrame& frame = frames[n];
					SliceLanes& l = lanes[n * std::size_t(rowsY) + yi];
					RowFrame rows[8];
					int slice[8];
					const Eigen::Vector3d* rowCentres[8];
					const int count = frameRowsOfY(frame, centres, yi, rowsY, firstSlice + z0, rowsZ, volume, pixels, 1.0, false, rows, slice, rowCentres);
					l.any = count > 0;
					if (!l.any)
						continue;
					if (count > 1 && !sharesColumns(frame.constants, *rowCentres[count / 2], *rowCentres[0], *rowCentres[count - 1], volume.spacing.x(), width))
						return false;
					l.reference = rows[count / 2];
					// Lanes the frame does not reach take their nearest reached lane's row, so that
					// the lanes' rows stay in order along z and widen no window.
					for (int zi = 0, k = 0; zi < 8; ++zi)
					{
						while (k + 1 < count && slice[k] < zi)
							++k;
						l.hy[zi] = rows[k].hy;
						l.dyz[zi] = rows[k].dyz;
						l.reached[zi] = 0;
					}
					for (int k = 0; k < count; ++k)
						l.reached[slice[k]] = -1;
				}
			return true;
		}
	}
#endif

	void setPermutedBackprojectionRows(bool on)
	{
#ifdef KESTRION_PERMUTED_ROWS
		permutedRows = on && hasPermutedRows;
		windowedRows = on && hasWindowedRows;
#else
		(void)on;
#endif
	}

	void setBackprojectionAlongZ(bool on)
	{
#ifdef KESTRION_PERMUTED_ROWS
		alongZ = on;
#else
		(void)on;
#endif
	}

	void addProcessorBackprojection(const std::vector<ProcessorBackprojectionFrame>& frames, const ProcessorBackprojectionVolume& volume,
	                                const Eigen::Vector2d& pixels, double constant, bool nearest, int firstSlice, int slices, float* out, float* constantSums,
	                                bool valuesAtIsocentre, bool sumsAtIsocentre)
	{
		const int width = volume.size.x(), height = volume.size.y();
		const float px = static_cast<float>(pixels.x()), py = static_cast<float>(pixels.y());
		const double x0 = 0.5 * volume.spacing.x() - 0.5 * volume.extent.x();
		const bool data = !frames.empty() && frames.front().band.values;
		const bool sums = data && constantSums;
		// Data with the constant's sums beside them keep the voxel's density for the data.
		const Row add = rowFunction(data, sums, nearest, valuesAtIsocentre && !sums, sumsAtIsocentre);
		// Rows are taken a block at a time (eight slices of a few rows each), and each frame over
		// all of the block's rows before the next: the band rows its lookups touch then stay in
		// the core's cache for all of them, where a row's lookups into many frames had each
		// frame's rows come from the memory again for the next rows. The rows of one y in the
		// block's slices share their column work where the frame allows it: eight slices share
		// it over more rows than four did, at the same block size, and sixteen gained no more.
		const int blockZ = 8;
#ifdef KESTRION_PERMUTED_ROWS
		static_assert(blockZ <= sharedSlices && blockZ == 8);
		const Slices addSlices = slicesFunction(data, sums, nearest, valuesAtIsocentre && !sums, sumsAtIsocentre);
		// Blocks whose frames' columns and depth do not depend on z (sharesColumns) are taken
		// along z, with the bands by columns; where the first frame's do for the first block's
		// rows (a circular scan about z), the others' are likely to.
		bool byColumns = false;
		if (addSlices && alongZ && !sums && blockZ <= slices)
		{
			const double y = 0.5 * volume.spacing.y() - 0.5 * volume.extent.y();
			const auto centre = [&](int z) { return Eigen::Vector3d(x0, y, (firstSlice + z + 0.5) * volume.spacing.z() - 0.5 * volume.extent.z()); };
			byColumns = sharesColumns(frames.front().constants, centre(blockZ / 2), centre(0), centre(blockZ - 1), volume.spacing.x(), width);
		}
		std::vector<BandColumns> bandColumns(byColumns ? frames.size() : 0);
		const auto addAlongZ = !byColumns ? nullptr : nearest ? (valuesAtIsocentre ? addBlockAlongZ<true, true> : addBlockAlongZ<true, false>)
		                                                     : (valuesAtIsocentre ? addBlockAlongZ<false, true> : addBlockAlongZ<false, false>);
#else
		constexpr bool byColumns = false;
#endif
		// Along z, blocks of eight times as many rows: a column of voxels reads a few floats of
		// each of two band columns, whose cache lines the block's y share, so that they come
		// from the shared cache an eighth as often; the block's sums by columns then fill about
		// the core's second cache (half a megabyte). On one core, runs in turn gave 0.52 G voxel
		// updates per second with these, 0.47 with half as many rows.
		int blockY = std::max(4, (byColumns ? 16384 : 2048) / std::max(width, 1));
		const std::int64_t zBlocks = (slices + blockZ - 1) / blockZ;
#ifdef KESTRION_PERMUTED_ROWS
		if (byColumns)
			blockY = evenBlockRows(height, blockY, zBlocks, omp_get_max_threads());
#endif
		const std::int64_t yBlocks = (height + blockY - 1) / blockY;
		const std::int64_t blocks = yBlocks * zBlocks;
#pragma omp parallel
		{
#ifdef KESTRION_PERMUTED_ROWS
			if (byColumns)
			{
				// The bands' rows with their ring (FrameBand).
				const int stride = static_cast<int>(pixels.x()) + 4;
#pragma omp for schedule(dynamic, 1)
				for (std::int64_t n = 0; n < std::int64_t(frames.size()); ++n)
				{
					const FrameBand& band = frames[std::size_t(n)].band;
					BandColumns& c = bandColumns[std::size_t(n)];
					// The windows read up to 32 rows from a lane's least row, which may be the
					// band's last but one.
					const int rows = band.rows + 4;
					c.stride = (rows + 32 + 7) / 8 * 8;
					c.values.assign(std::size_t(stride) * c.stride, 0.0f);
					for (int r = 0; r < rows; ++r)
					{
						const float* from = band.values + std::size_t(r) * stride;
						for (int x = 0; x < stride; ++x)
							c.values[std::size_t(x) * c.stride + r] = from[x];
					}
				}
			}
			std::vector<SliceLanes> lanes;
			std::vector<float> columnSums;
#endif
			std::vector<Eigen::Vector3d> centres;
#pragma omp for schedule(dynamic, 1)
			for (std::int64_t b = 0; b < blocks; ++b)
			{
				const int y0 = static_cast<int>(b % yBlocks) * blockY, z0 = static_cast<int>(b / yBlocks) * blockZ;
				const int rowsY = std::min(height, y0 + blockY) - y0, rowsZ = std::min(slices, z0 + blockZ) - z0;
				centres.clear();
				for (int z = z0; z < z0 + rowsZ; ++z)
					for (int y = y0; y < y0 + rowsY; ++y)
						centres.emplace_back(x0, (y + 0.5) * volume.spacing.y() - 0.5 * volume.extent.y(),
						                     (firstSlice + z + 0.5) * volume.spacing.z() - 0.5 * volume.extent.z());
#ifdef KESTRION_PERMUTED_ROWS
				if (byColumns && blockAlongZ(frames, volume, pixels, firstSlice, z0, rowsZ, rowsY, centres, lanes))
				{
					// The block's sums by columns, eight slices per voxel of a slice, from and
					// back to `out`: each voxel adds the frames in the same order as along x.
					columnSums.resize(std::size_t(rowsY) * width * 8 + 8);
					float* sumsByColumn = columnSums.data() + (8 - (reinterpret_cast<std::uintptr_t>(columnSums.data()) / sizeof(float)) % 8) % 8;
					for (int zi = 0; zi < rowsZ; ++zi)
						for (int yi = 0; yi < rowsY; ++yi)
						{
							const float* from = out + (std::int64_t(z0 + zi) * height + y0 + yi) * width;
							float* to = sumsByColumn + std::size_t(yi) * width * 8 + zi;
							for (int x = 0; x < width; ++x)
								to[std::size_t(x) * 8] = from[x];
						}
					for (int zi = rowsZ; zi < 8; ++zi)
						for (std::size_t k = 0; k < std::size_t(rowsY) * width; ++k)
							sumsByColumn[k * 8 + zi] = 0.0f;
					addAlongZ(lanes, bandColumns, static_cast<int>(frames.size()), rowsY, px, width, sumsByColumn);
					for (int zi = 0; zi < rowsZ; ++zi)
						for (int yi = 0; yi < rowsY; ++yi)
						{
							float* to = out + (std::int64_t(z0 + zi) * height + y0 + yi) * width;
							const float* from = sumsByColumn + std::size_t(yi) * width * 8 + zi;
							for (int x = 0; x < width; ++x)
								to[x] = from[std::size_t(x) * 8];
						}
					continue;
				}
#endif
				for (size_t n = 0; n < frames.size(); ++n)
				{
					const auto& frame = frames[n];
					for (int yi = 0; yi < rowsY; ++yi)
					{
						// The frame's rows of this y in the block's slices.
						RowFrame rowFrames[blockZ];
						float* accs[blockZ];
						float* sumsRows[blockZ];
						const Eigen::Vector3d* rowCentres[blockZ];
						int slice[blockZ];
						const int count = frameRowsOfY(frame, centres, yi, rowsY, firstSlice + z0, rowsZ, volume, pixels, data ? 1.0 : constant, !data || sums,
						                               rowFrames, slice, rowCentres);
						for (int i = 0; i < count; ++i)
						{
							const std::int64_t r = std::int64_t(z0 + slice[i]) * height + y0 + yi;
							accs[i] = out + r * width;
							sumsRows[i] = sums ? constantSums + r * width : nullptr;
						}
#ifdef KESTRION_PERMUTED_ROWS
						// The middle row's constants are shared, which halves their distance to the
						// others'.
						if (count > 1 && addSlices && sharesColumns(frame.constants, *rowCentres[count / 2], *rowCentres[0], *rowCentres[count - 1], volume.spacing.x(), width))
						{
							std::swap(rowFrames[0], rowFrames[count / 2]);
							std::swap(accs[0], accs[count / 2]);
							std::swap(sumsRows[0], sumsRows[count / 2]);
							addSlices(rowFrames, count, px, py, width, accs, sumsRows);
							continue;
						}
#else
						(void)rowCentres;
#endif
						for (int i = 0; i < count; ++i)
							add(&rowFrames[i], 1, px, py, width, accs[i], sumsRows[i]);
					}
				}
			}
		}
	}
}
