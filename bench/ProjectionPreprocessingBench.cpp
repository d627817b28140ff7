// Correction of 360 raw frames of 1024 x 1024 uint16 in place: flat and dark field (a flat whose
// gain runs 15 % either way across the panel), log conversion and the filling of 0.1 % dead
// pixels, through ProjectionPreProcessing on the GPU copies and on the CPU ("forceCPU"), next to a
// plain OpenMP loop that applies the same rule and logarithm to every pixel in one pass.
// "HoleFilling" times the dead-pixel step alone.
//   Gpu, Cpu       the whole algorithm (frames restored from a pristine copy outside the timing)
//   PlainLoop      one OpenMP pass per frame, same formula, same rounding
//   HoleFilling    the dead-pixel step of the algorithm on the corrected frames
// The argument is the frame count (360 is the benchmark problem).
#include "bench/GlBenchMain.h"
#include "data/ConeBeamUtils.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/ImageTexture.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/MemImage.h"
#include "host/lib/Random.h"
#include "host/lib/SharedImageSet.h"
#include "preprocessing/ProjectionCorrection.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	constexpr int s_size = 1024;
	constexpr double s_air = 4095.0, s_flat = 3600.0, s_dark = 100.0;

	double flatValue(std::int64_t k) { return s_dark + (s_flat - s_dark) * (1.0 + 0.3 * (double(k % s_size) / s_size - 0.5)); }

	std::uint16_t rawValue(int frame, std::int64_t k)
	{
		const double x = double(k % s_size) / s_size - 0.5, y = double(k / s_size) / s_size - 0.5;
		const double r2 = x * x + y * y + 0.01 * (frame % 5);
		return static_cast<std::uint16_t>(s_dark + (flatValue(k) - s_dark) * std::exp(-6.0 * std::max(0.0, 0.2 - r2)) - (k * 7 + frame) % 13);
	}

	struct Problem
	{
		std::filesystem::path folder;
		std::vector<std::vector<std::uint16_t>> pristine;
		std::unique_ptr<SharedImageSet> set;
		std::string flat, dark, mask;

		explicit Problem(int frames)
			: folder(std::filesystem::temp_directory_path() / ("kestrion-preprocessing-bench-" + std::to_string(::getpid())))
		{
			std::filesystem::create_directories(folder);
			const std::int64_t n = std::int64_t(s_size) * s_size;
			pristine.resize(size_t(frames));
#pragma omp parallel for schedule(static)
			for (int f = 0; f < frames; ++f)
			{
				pristine[size_t(f)].resize(size_t(n));
				for (std::int64_t k = 0; k < n; ++k)
					pristine[size_t(f)][size_t(k)] = rawValue(f, k);
			}
			set = Utils::makeConeBeamData();
			for (int f = 0; f < frames; ++f)
				set->add(std::make_unique<TypedImage<std::uint16_t>>(s_size, s_size));
			auto write = [&](const char* name, const auto& values) {
				const std::string path = (folder / name).string();
				std::ofstream out(path, std::ios::binary);
				out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(values[0])));
				return path;
			};
			std::vector<std::uint16_t> flatValues(static_cast<size_t>(n));
			for (std::int64_t k = 0; k < n; ++k)
				flatValues[size_t(k)] = static_cast<std::uint16_t>(std::lround(flatValue(k)));
			flat = write("flat.raw", flatValues);
			dark = write("dark.raw", std::vector<std::uint16_t>(size_t(n), std::uint16_t(s_dark)));
			std::vector<std::uint8_t> dead(size_t(n), 0);
			Random::Pcg64Engine engine(11);
			for (std::int64_t d = 0; d < n / 1000; ++d)
				dead[size_t(engine() % std::uint64_t(n))] = 1;
			mask = write("mask.raw", dead);
		}
		~Problem() { std::filesystem::remove_all(folder); }

		/// The raw frames again, as the authoritative CPU copies (uploaded when `gpu`).
		void restore(bool gpu)
		{
			for (int f = 0; f < set->size(); ++f)
			{
				SharedImage& frame = *set->get(f);
				ImageDescriptor d = frame.descriptor();
				d.shift = 0.0;
				d.scale = 1.0;
				frame.setDescriptor(d);
				std::memcpy(frame.mem()->rawData(), pristine[size_t(f)].data(), pristine[size_t(f)].size() * sizeof(std::uint16_t));
				frame.setDirtyMem();
				if (gpu)
					GL::currentTexture(frame);
			}
		}
	};

	Problem& problem(int frames)
	{
		static std::map<int, std::unique_ptr<Problem>> problems;
		auto& p = problems[frames];
		if (!p)
			p = std::make_unique<Problem>(frames);
		return *p;
	}

	Properties settings(const Problem& p, bool forceCpu, bool holes)
	{
		Properties s;
		s.setParam("inPlace", true);
		s.setParam("forceCPU", forceCpu);
		s.setParam("normalize", false);
		s.setParam("airVal", s_air);
		s.setParam("minVal", 0.0);
		s.setParam("flatFieldPath", p.flat);
		s.setParam("darkFieldPath", p.dark);
		if (holes)
			s.setParam("deadPixelMaskPath", p.mask);
		return s;
	}

	void runAlgorithm(benchmark::State& state, bool gpu)
	{
		Problem& p = problem(int(state.range(0)));
		const Properties s = settings(p, !gpu, true);
		for (auto _ : state)
		{
			state.PauseTiming();
			p.restore(gpu);
			state.ResumeTiming();
			ProjectionPreProcessingAlgorithm algorithm(*p.set);
			algorithm.configure(&s);
			algorithm.compute();
			if (algorithm.status() != Algorithm::Success)
				state.SkipWithError("the correction failed");
		}
		state.counters["perFrame"] = benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
	}

	void Gpu(benchmark::State& state) { runAlgorithm(state, true); }
	void Cpu(benchmark::State& state) { runAlgorithm(state, false); }

	/// The same rule in one pass, no other step: each pixel's ratio (X − D)/(G − D) against its
	/// flat, relative to the air level ("airVal" as a value of the flat's average pixel), clamped
	/// and converted to ln(air / ratio) stored so that the largest value fills F.
	void PlainLoop(benchmark::State& state)
	{
		Problem& p = problem(int(state.range(0)));
		const std::int64_t n = std::int64_t(s_size) * s_size;
		double flatMean = 0.0;
		for (std::int64_t k = 0; k < n; ++k)
			flatMean += std::lround(flatValue(k));
		flatMean /= double(n);
		const double F = 65535.0, air = (s_air - s_dark) / (flatMean - s_dark);
		const double low = 1.0 / F, maxLog = -std::log(low);
		// The reciprocal of each pixel's span and its dark over it, worked out once as a hand-written
		// loop would; the ratio is then x·P + Q.
		std::vector<float> P(static_cast<size_t>(n)), Q(static_cast<size_t>(n));
		for (std::int64_t k = 0; k < n; ++k)
		{
			const double span = double(std::lround(flatValue(k))) - s_dark;
			P[size_t(k)] = float(1.0 / span / air);
			Q[size_t(k)] = float(-s_dark / span / air);
		}
		for (auto _ : state)
		{
			state.PauseTiming();
			p.restore(false);
			state.ResumeTiming();
			const int frames = p.set->size();
			for (int f = 0; f < frames; ++f)
			{
				auto* data = static_cast<std::uint16_t*>(p.set->get(f)->mem()->rawData());
#pragma omp parallel for schedule(static)
				for (std::int64_t k = 0; k < n; ++k)
				{
					const double u = std::min(std::max(double(data[k]) * P[size_t(k)] + Q[size_t(k)], low), 1.0);
					data[k] = static_cast<std::uint16_t>(std::round(-std::log(u) * (F / maxLog)));
				}
				p.set->get(f)->setDirtyMem();
			}
		}
		state.counters["perFrame"] = benchmark::Counter(double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
	}

	void HoleFilling(benchmark::State& state)
	{
		Problem& p = problem(int(state.range(0)));
		std::ifstream in(p.mask, std::ios::binary);
		auto image = std::make_unique<TypedImage<std::uint8_t>>(s_size, s_size);
		in.read(reinterpret_cast<char*>(image->data()), std::streamsize(image->elementCount()));
		const ExplicitMask mask(std::move(image));
		p.restore(false);
		for (auto _ : state)
			ProjectionCorrection::fillHolesForPixelType(*p.set, mask);
	}
}

BENCHMARK(Gpu)->Arg(360)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Cpu)->Arg(360)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PlainLoop)->Arg(360)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(HoleFilling)->Arg(360)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv)
{
	Log::addStderrSink(Log::Warning);
	return Kestrion::Bench::runWithGlContext(argc, argv);
}
