// Fused set-wide expression out = a * b + c through the expression engine, against a plain
// OpenMP loop doing the same arithmetic (double products, the engine's rounding and saturation
// for integer outputs; the engine also maps intensities, which is the identity here). Items are
// elements (pixels times channels); bytes count three reads and one write per element.
// The reductions fold one 256^3 float volume (one read per element) into its sum and its maximum.
#include "imagemath/ImageMath.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::ImageMath;

namespace
{
	template <class T>
	std::unique_ptr<SharedImageSet> makeSet(int frames, int w, int h, int s, int c, double value)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
		{
			auto image = std::make_unique<TypedImage<T>>(w, h, s, c);
			std::fill(image->data(), image->data() + image->elementCount(), static_cast<T>(value));
			set->add(std::move(image));
		}
		return set;
	}

	struct Sets
	{
		std::unique_ptr<SharedImageSet> out, a, b, c;
		std::int64_t elements = 0;
		int elementBytes = 0;
	};

	template <class T>
	Sets makeSets(int frames, int w, int h, int s, int channels)
	{
		Sets sets{makeSet<T>(frames, w, h, s, channels, 0), makeSet<T>(frames, w, h, s, channels, 3), makeSet<T>(frames, w, h, s, channels, 5),
		          makeSet<T>(frames, w, h, s, channels, 7)};
		sets.elements = static_cast<std::int64_t>(frames) * w * h * s * channels;
		sets.elementBytes = sizeof(T);
		return sets;
	}

	void report(benchmark::State& state, const Sets& sets)
	{
		state.SetItemsProcessed(state.iterations() * sets.elements);
		state.SetBytesProcessed(state.iterations() * sets.elements * sets.elementBytes * 4);
	}

	template <class T>
	std::vector<T*> frameData(SharedImageSet& set)
	{
		std::vector<T*> data;
		for (int f = 0; f < set.size(); ++f)
			data.push_back(TypedImage<T>::cast(set.mem(f))->data());
		return data;
	}

	/// One parallel region over every frame, each frame's elements split statically and no
	/// barrier between frames: the best a hand-written loop does for many small frames.
	template <class T>
	void plainLoop(Sets& sets)
	{
		const int frames = sets.out->size();
		const std::int64_t perFrame = sets.elements / frames;
		const std::vector<T*> out = frameData<T>(*sets.out), a = frameData<T>(*sets.a), b = frameData<T>(*sets.b), c = frameData<T>(*sets.c);
#pragma omp parallel
		for (int f = 0; f < frames; ++f)
		{
			T* o = out[f];
			const T *fa = a[f], *fb = b[f], *fc = c[f];
#pragma omp for schedule(static) nowait
			for (std::int64_t i = 0; i < perFrame; ++i)
				o[i] = internal::storeValue<T>(static_cast<double>(fa[i]) * static_cast<double>(fb[i]) + static_cast<double>(fc[i]));
		}
	}

	template <class T>
	void engine(Sets& sets)
	{
		SetLeaf out(*sets.out), a(*sets.a), b(*sets.b), c(*sets.c);
		out = a * b + c;
	}

	// 256^3 float volume, one frame.
	Sets& floatVolume()
	{
		static Sets sets = makeSets<float>(1, 256, 256, 256, 1);
		return sets;
	}
	// 64 projections of 512 x 512 pixels with 4 uint16 channels.
	Sets& rgbaFrames()
	{
		static Sets sets = makeSets<std::uint16_t>(64, 512, 512, 1, 4);
		return sets;
	}

	void BM_FloatVolume_Engine(benchmark::State& state)
	{
		Sets& sets = floatVolume();
		for (auto _ : state)
			engine<float>(sets);
		report(state, sets);
	}
	void BM_FloatVolume_PlainLoop(benchmark::State& state)
	{
		Sets& sets = floatVolume();
		for (auto _ : state)
			plainLoop<float>(sets);
		report(state, sets);
	}
	void reportRead(benchmark::State& state, const Sets& sets)
	{
		state.SetItemsProcessed(state.iterations() * sets.elements);
		state.SetBytesProcessed(state.iterations() * sets.elements * sets.elementBytes);
	}
	void BM_FloatVolume_Sum(benchmark::State& state)
	{
		Sets& sets = floatVolume();
		SetLeaf a(*sets.a);
		for (auto _ : state)
			benchmark::DoNotOptimize(a.sum());
		reportRead(state, sets);
	}
	void BM_FloatVolume_Max(benchmark::State& state)
	{
		Sets& sets = floatVolume();
		SetLeaf a(*sets.a);
		for (auto _ : state)
			benchmark::DoNotOptimize(a.max());
		reportRead(state, sets);
	}
	void BM_Uint16x4_Engine(benchmark::State& state)
	{
		Sets& sets = rgbaFrames();
		for (auto _ : state)
			engine<std::uint16_t>(sets);
		report(state, sets);
	}
	void BM_Uint16x4_PlainLoop(benchmark::State& state)
	{
		Sets& sets = rgbaFrames();
		for (auto _ : state)
			plainLoop<std::uint16_t>(sets);
		report(state, sets);
	}
}

BENCHMARK(BM_FloatVolume_Engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloatVolume_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloatVolume_Sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloatVolume_Max)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Uint16x4_Engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Uint16x4_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
