#include "simulation/ProcessorLookUpTable.h"

#include "host/core/Log.h"
#include "host/gl/CurrentContext.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "simulation/GlLookUpTablePass.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Kestrion::CT::Spectral
{
	namespace
	{
		/// As the GPU pass's uniform: table texels per unit of density, 0 for an empty range.
		float texelsPerDensity(double min, double max, int size)
		{
			const double range = max - min;
			return float(range > 0.0 && std::isfinite(range) ? (size - 1) / range : 0.0);
		}

		/// The pass's numbers for one frame.
		struct TablePass
		{
			const float* entries;
			int width;
			float perTexel[2], minimum[2], last[2];
			int lastCell[2];
		};

		/// One frame's pixels, with the channel count and the log conversion fixed for the
		/// compiler, so that the loop neither branches on them nor keeps its coordinates in
		/// memory per pixel; the arithmetic is the same.
		template <int Channels, bool LogConversion>
		void lookUpFrame(const TablePass& pass, const float* v, float* target, std::int64_t n, float shift, float scale)
		{
			const int width = pass.width;
			for (std::int64_t p = 0; p < n; ++p)
			{
				float t[2] = {0.0f, 0.0f};
				int i[2] = {0, 0};
				for (int k = 0; k < Channels; ++k)
				{
					t[k] = std::clamp((v[p * Channels + k] - pass.minimum[k]) * pass.perTexel[k], 0.0f, pass.last[k]);
					// A NaN density reads the first cell with a NaN weight: the pixel is NaN.
					i[k] = std::isnan(t[k]) ? 0 : std::clamp(int(t[k]), 0, pass.lastCell[k]);
					t[k] -= float(i[k]);
				}
				// GLSL's mix(a, b, f) = a (1 - f) + b f, as the shader has it.
				const auto mix = [](float a, float b, float f) { return a * (1.0f - f) + b * f; };
				const float* e = pass.entries + std::int64_t(i[1]) * width + i[0];
				float value = mix(e[0], e[1], t[0]);
				if constexpr (Channels > 1)
					value = mix(value, mix(e[width], e[width + 1], t[0]), t[1]);
				if constexpr (LogConversion)
					value = -std::log(value);
				target[p] = (value + shift) * scale;
			}
		}
	}

	bool lookUpPassesInMemory(std::size_t materials, const SharedImageSet& input, const SharedImageSet& output)
	{
		if (!lookUpPassesFit(materials, input, output) || !GL::rendersInSoftware())
			return false;
		for (int j = 0; j < input.size(); ++j)
			if (!input.get(j)->isMemCurrent() || !input.get(j)->mem())
				return false;
		return true;
	}

	void densityRangeInMemory(const SharedImageSet& input, double (&min)[2], double (&max)[2])
	{
		const int channels = input.get(0)->descriptor().channels;
		const float infinity = std::numeric_limits<float>::infinity();
		float lo[2] = {infinity, infinity}, hi[2] = {-infinity, -infinity};
#pragma omp parallel
		{
			float ownLo[2] = {infinity, infinity}, ownHi[2] = {-infinity, -infinity};
#pragma omp for schedule(static) nowait
			for (int j = 0; j < input.size(); ++j)
			{
				const MemImage& frame = *input.get(j)->mem();
				const float* v = static_cast<const float*>(frame.rawData());
				const std::int64_t n = frame.elementCount();
				for (std::int64_t i = 0; i < n; i += channels)
					for (int k = 0; k < channels; ++k)
					{
						// With NaN second, min and max keep the first: NaN is skipped, as in the GPU pass.
						ownLo[k] = std::min(ownLo[k], v[i + k]);
						ownHi[k] = std::max(ownHi[k], v[i + k]);
					}
			}
#pragma omp critical(spectralDensityRange)
			for (int k = 0; k < 2; ++k)
			{
				lo[k] = std::min(lo[k], ownLo[k]);
				hi[k] = std::max(hi[k], ownHi[k]);
			}
		}
		for (int k = 0; k < 2; ++k)
		{
			const bool numbers = lo[k] <= hi[k];
			min[k] = k < channels ? (numbers ? lo[k] : std::nan("")) : 0.0;
			max[k] = k < channels ? (numbers ? hi[k] : std::nan("")) : 0.0;
		}
	}

	bool lookUpTablePassInMemory(const std::vector<float>& table, int width, int rows, const double (&min)[2], const double (&max)[2], bool logConversion,
	                             const SharedImageSet& input, SharedImageSet& output)
	{
		const int channels = rows > 1 ? 2 : 1;
		TablePass pass{table.data(), width, {texelsPerDensity(min[0], max[0], width), texelsPerDensity(min[1], max[1], rows)},
		               {float(min[0]), rows > 1 ? float(min[1]) : 0.0f}, {float(width - 1), float(rows - 1)}, {std::max(width - 2, 0), std::max(rows - 2, 0)}};
		using Frame = void (*)(const TablePass&, const float*, float*, std::int64_t, float, float);
		const Frame frameFunctions[2][2] = {{lookUpFrame<1, false>, lookUpFrame<1, true>}, {lookUpFrame<2, false>, lookUpFrame<2, true>}};
		const Frame lookUp = frameFunctions[channels - 1][logConversion ? 1 : 0];
		bool ok = true;
#pragma omp parallel for schedule(dynamic, 1) reduction(&& : ok)
		for (int j = 0; j < input.size(); ++j)
		{
			const MemImage& in = *input.get(j)->mem();
			SharedImage& frame = *output.get(j);
			MemImage* out = frame.memForOverwrite();
			if (!out)
			{
				ok = false;
				continue;
			}
			lookUp(pass, static_cast<const float*>(in.rawData()), static_cast<float*>(out->rawData()), out->elementCount(), float(frame.descriptor().shift),
			       float(frame.descriptor().scale));
		}
		// On this thread, which holds the GL context that the dropped textures belong to.
		for (int j = 0; j < output.size() && ok; ++j)
		{
			output.get(j)->setDirtyMem();
			output.get(j)->setGl(nullptr);
		}
		if (!ok)
			Log::log(Log::Error, "CT.Spectral", "A frame of the look-up pass has no contents");
		return ok;
	}
}
