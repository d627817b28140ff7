#include "geometry/Inpainting.h"

#include "host/core/Log.h"

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace Kestrion::Vision
{
	namespace
	{
		template <class T>
		T boundaryMean(T a, T b)
		{
			if constexpr (std::is_floating_point_v<T>)
				return (a + b) * T(0.5);
			else
				return static_cast<T>((double(a) + double(b)) * 0.5);
		}

		/// The values before and after the masked run of every pixel along one direction, and its
		/// position in the run (0 at the first pixel, 1 at the last); -1 for pixels the pass leaves.
		template <class T>
		struct PassResult
		{
			std::vector<T> before, after;
			std::vector<double> weight;

			explicit PassResult(std::int64_t n)
				: before(size_t(n), T(0))
				, after(size_t(n), T(0))
				, weight(size_t(n), -1.0)
			{
			}
			bool filled(std::int64_t p) const { return weight[size_t(p)] >= 0.0; }
			double value(std::int64_t p) const
			{
				const double w = weight[size_t(p)];
				return double(before[size_t(p)]) * (1.0 - w) + double(after[size_t(p)]) * w;
			}
		};

		/// Lines of `length` pixels, line i pixel k at i * lineStep + k * pixelStep.
		struct Lines
		{
			int count, length;
			std::int64_t lineStep, pixelStep;
		};

		template <class T>
		void fillRun(const T* p_in, std::int64_t p_first, const Lines& p_lines, int s, int e, PassResult<T>& p_out)
		{
			auto in = [&](int k) { return p_in[p_first + k * p_lines.pixelStep]; };
			std::optional<T> before;
			if (s >= 2)
				before = boundaryMean(in(s - 1), in(s - 2));
			else if (s == 1)
				before = in(0);
			const T after = e + 1 < p_lines.length - 1 ? boundaryMean(in(e + 1), in(e + 2)) : in(p_lines.length - 1);
			for (int k = s; k <= e; ++k)
			{
				const auto p = size_t(p_first + k * p_lines.pixelStep);
				p_out.before[p] = before.value_or(after);
				p_out.after[p] = after;
				// A one-pixel run has no position inside it; the midpoint keeps it filled.
				p_out.weight[p] = s == e ? 0.5 : double(k - s) / double(e - s);
			}
		}

		template <class T>
		PassResult<T> interpolateLines(const T* p_in, const std::uint8_t* p_mask, const Lines& p_lines, std::int64_t p_pixelCount)
		{
			PassResult<T> out(p_pixelCount);
			for (int i = 0; i < p_lines.count; ++i)
			{
				const std::int64_t first = i * p_lines.lineStep;
				auto masked = [&](int k) { return p_mask[first + k * p_lines.pixelStep] != 0; };
				int k = 0;
				while (k < p_lines.length)
				{
					if (!masked(k))
					{
						++k;
						continue;
					}
					const int s = k;
					while (k < p_lines.length && masked(k))
						++k;
					if (k == p_lines.length)
						break; // nothing beyond the run to interpolate towards
					fillRun(p_in, first, p_lines, s, k - 1, out);
				}
			}
			return out;
		}
	}

	template <class T>
	bool inpaintImage(const TypedImage<T>& p_input, TypedImage<T>& p_output, const TypedImage<std::uint8_t>& p_mask, int p_mode)
	{
		const int w = std::max(p_input.width(), 0), h = std::max(p_input.height(), 0);
		const std::int64_t n = std::int64_t(w) * h;
		if (p_output.elementCount() < n || p_mask.elementCount() < n)
		{
			Log::logLazy(Log::Warning, "Vision", [&] {
				return "Inpainting needs " + std::to_string(n) + " output and mask pixels, output holds " +
					std::to_string(p_output.elementCount()) + " and mask " + std::to_string(p_mask.elementCount()) + "; nothing written";
			});
			return false;
		}
		const T* in = p_input.data();
		if (p_output.data() != in)
			std::copy_n(in, n, p_output.data());
		if (p_mode < 1 || p_mode > 3)
			return true;

		const bool useRows = p_mode != 2, useColumns = p_mode != 1;
		const auto rows = useRows ? interpolateLines(in, p_mask.data(), Lines{h, w, w, 1}, n) : PassResult<T>(0);
		const auto columns = useColumns ? interpolateLines(in, p_mask.data(), Lines{w, h, 1, w}, n) : PassResult<T>(0);
		for (std::int64_t p = 0; p < n; ++p)
		{
			const bool byRow = useRows && rows.filled(p), byColumn = useColumns && columns.filled(p);
			if (!byRow && !byColumn)
				continue;
			// Where only one direction reaches an unmasked pixel beyond the run (runs touching the
			// border), that direction alone fills the pixel rather than leaving it masked.
			const double value = byRow && byColumn ? (columns.value(p) + rows.value(p)) / 2.0 : byRow ? rows.value(p) : columns.value(p);
			p_output[p] = static_cast<T>(value);
		}
		return true;
	}

	template bool inpaintImage<float>(const TypedImage<float>&, TypedImage<float>&, const TypedImage<std::uint8_t>&, int);
	template bool inpaintImage<std::uint8_t>(const TypedImage<std::uint8_t>&, TypedImage<std::uint8_t>&, const TypedImage<std::uint8_t>&, int);
	template bool inpaintImage<std::uint16_t>(const TypedImage<std::uint16_t>&, TypedImage<std::uint16_t>&, const TypedImage<std::uint8_t>&, int);
}
