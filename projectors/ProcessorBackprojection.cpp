#include "projectors/ProcessorBackprojection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// The row loops are built for the widest vector units the processor has; this file alone is
// compiled without errno and trap semantics, so that their square roots, divisions, roundings and
// selections stay branch-free lanes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KESTRION_ROW_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define KESTRION_ROW_CLONES
#endif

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
			const float* band;
			int stride;
			float firstRow, lastBlock, width;
			/// The frame's index in the call.
			int frame;
		};

		/// min(max(a, lo), hi), lo for NaN: an index made from it stays inside the band.
		inline float clampIndex(float a, float lo, float hi)
		{
			const float m = a > lo ? a : lo;
			return m < hi ? m : hi;
		}

		inline float share(float c, float pixels, bool nearest)
		{
			if (nearest)
				return (c >= -0.5f && c < pixels - 0.5f) ? 1.0f : 0.0f;
			const float a = c + 1.0f, b = pixels - c;
			float m = a < b ? a : b;
			m = m > 0.0f ? m : 0.0f;
			return m < 1.0f ? m : 1.0f;
		}

		/// Adds one frame along one row: its values (Data) or the constant, and with Sums the
		/// constant 1's share beside them.
		template <bool Nearest, bool Data, bool Sums>
		inline __attribute__((always_inline)) void addFrameToRow(const RowFrame& frame, float px, float py, int width, float* __restrict acc,
		                                                         float* __restrict sums)
		{
			// Held in registers: loads of the frame's fields in the loop would be masked lanes.
			const RowFrame f = frame;
			const float* __restrict band = f.band;
#pragma omp simd simdlen(16)
			for (int x = 0; x < width; ++x)
			{
				const float fx = static_cast<float>(x);
				const float w = f.hw + fx * f.dhw;
				const float inverse = 1.0f / (w > 1e-30f ? w : 1e-30f);
				const float cu = (f.hx + fx * f.dhx) * inverse;
				const float cv = (f.hy + fx * f.dhy) * inverse;
				const float dx = f.dx + fx * f.ddx;
				const float length = std::sqrt(dx * dx + f.dyz);
				const float density = f.scale * length * (inverse * inverse * inverse);
				const float weight = w > 0.0f ? density : 0.0f;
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
					value = share(cu, px, Nearest) * share(cv, py, Nearest);
				acc[x] = acc[x] + weight * value;
				if constexpr (Sums)
					sums[x] = sums[x] + weight * share(cu, px, Nearest) * share(cv, py, Nearest);
			}
		}

#define KESTRION_ROW_FUNCTION(name, nearest, data, sums)                                                                          \
	KESTRION_ROW_CLONES void name(const RowFrame* frames, int count, float px, float py, int width, float* acc, float* sumsRow)   \
	{                                                                                                                             \
		for (int n = 0; n < count; ++n)                                                                                           \
			addFrameToRow<nearest, data, sums>(frames[n], px, py, width, acc, sumsRow);                                           \
	}
		KESTRION_ROW_FUNCTION(rowConstant, false, false, false)
		KESTRION_ROW_FUNCTION(rowConstantNearest, true, false, false)
		KESTRION_ROW_FUNCTION(rowData, false, true, false)
		KESTRION_ROW_FUNCTION(rowDataNearest, true, true, false)
		KESTRION_ROW_FUNCTION(rowDataSums, false, true, true)
		KESTRION_ROW_FUNCTION(rowDataSumsNearest, true, true, true)
#undef KESTRION_ROW_FUNCTION
	}

	void addProcessorBackprojection(const std::vector<ProcessorBackprojectionFrame>& frames, const ProcessorBackprojectionVolume& volume,
	                                const Eigen::Vector2d& pixels, double constant, bool nearest, int firstSlice, int slices, float* out, float* constantSums)
	{
		const int width = volume.size.x(), height = volume.size.y();
		const std::int64_t rows = std::int64_t(height) * slices;
		const float px = static_cast<float>(pixels.x()), py = static_cast<float>(pixels.y());
		const double x0 = 0.5 * volume.spacing.x() - 0.5 * volume.extent.x();
		const bool data = !frames.empty() && frames.front().band.values;
		const bool sums = data && constantSums;
		using Row = void (*)(const RowFrame*, int, float, float, int, float*, float*);
		const Row add = sums ? (nearest ? rowDataSumsNearest : rowDataSums) : data ? (nearest ? rowDataNearest : rowData) : (nearest ? rowConstantNearest : rowConstant);
		// Rows are taken a block at a time and the frames a group at a time over the block's rows,
		// so that the band rows a group's lookups touch stay in the core's cache for all of them:
		// a row's lookups into hundreds of frames would not.
		constexpr std::int64_t blockRows = 16;
		constexpr int groupFrames = 16;
		const std::int64_t blocks = (rows + blockRows - 1) / blockRows;
#pragma omp parallel
		{
			std::vector<RowFrame> block;
			std::vector<size_t> starts;
#pragma omp for schedule(dynamic, 1)
			for (std::int64_t b = 0; b < blocks; ++b)
			{
				const std::int64_t firstRow = b * blockRows, lastRow = std::min(rows, firstRow + blockRows);
				block.clear();
				starts.clear();
				for (std::int64_t r = firstRow; r < lastRow; ++r)
				{
					starts.push_back(block.size());
					const int y = static_cast<int>(r % height);
					const int z = firstSlice + static_cast<int>(r / height);
					const Eigen::Vector3d X(x0, (y + 0.5) * volume.spacing.y() - 0.5 * volume.extent.y(), (z + 0.5) * volume.spacing.z() - 0.5 * volume.extent.z());
					for (size_t n = 0; n < frames.size(); ++n)
					{
						const auto& frame = frames[n];
						if (z < frame.firstSlice || z > frame.lastSlice)
							continue;
						const Eigen::Matrix4d& F = frame.constants;
						const auto h = [&](int c) { return F.col(c).head<3>().dot(X) + F(3, c); };
						const Eigen::Vector3d d = X - F.col(3).head<3>();
						RowFrame f;
						f.hx = static_cast<float>(h(0));
						f.hy = static_cast<float>(h(1));
						f.hw = static_cast<float>(h(2));
						f.dhx = static_cast<float>(F(0, 0) * volume.spacing.x());
						f.dhy = static_cast<float>(F(0, 1) * volume.spacing.x());
						f.dhw = static_cast<float>(F(0, 2) * volume.spacing.x());
						// A row wholly behind the source gets nothing from the frame.
						if (!(f.hw > 0.0f) && !(f.hw + (width - 1) * f.dhw > 0.0f))
							continue;
						f.dx = static_cast<float>(d.x());
						f.ddx = static_cast<float>(volume.spacing.x());
						f.dyz = static_cast<float>(d.y() * d.y() + d.z() * d.z());
						f.scale = static_cast<float>((data ? 1.0 : constant) * F(3, 3));
						f.band = frame.band.values;
						f.stride = static_cast<int>(pixels.x()) + 4;
						f.firstRow = static_cast<float>(frame.band.firstRow);
						f.lastBlock = static_cast<float>(frame.band.rows);
						f.width = px;
						f.frame = static_cast<int>(n);
						block.push_back(f);
					}
				}
				starts.push_back(block.size());
				// Each row's frames are in the order of `frames`, a group being those of a range of
				// indices: each row keeps its place in its list from one group to the next.
				std::vector<size_t> next(starts.begin(), starts.end() - 1);
				for (int group = 0; group < static_cast<int>(frames.size()); group += groupFrames)
					for (std::int64_t r = firstRow; r < lastRow; ++r)
					{
						const size_t i = static_cast<size_t>(r - firstRow);
						const size_t from = next[i];
						size_t until = from;
						while (until < starts[i + 1] && block[until].frame < group + groupFrames)
							++until;
						next[i] = until;
						if (until > from)
							add(block.data() + from, static_cast<int>(until - from), px, py, width, out + r * width, sums ? constantSums + r * width : nullptr);
					}
			}
		}
	}
}
