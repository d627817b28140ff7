// The fused expression out = a * b + c through the expression engine on the GPU path (frames
// with GPU copies, an OpenGL context current) next to the CPU path (the same sets without GPU
// copies). "Gpu" times the evaluation until the GPU has finished (glFinish); "GpuAndDownload" adds
// fetching the result into the CPU copy. The counter "compilations" counts the shader programs
// built inside the timed loop (0: every repeated evaluation hits the program cache);
// "firstCompilations" those built by the untimed first evaluation. "Masked" multiplies the product by
// the membership of an expression mask (a ball of pixel coordinates) instead of adding c.
#include "bench/GlBenchMain.h"
#include "host/gl/ExpressionGpu.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Program.h"
#include "imagemath/ImageMath.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <memory>

using namespace Kestrion;
using namespace Kestrion::ImageMath;

namespace
{
	template <class T>
	std::unique_ptr<SharedImageSet> makeSet(int frames, int w, int h, int s, int c, double value, bool onGpu)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
		{
			auto image = std::make_unique<TypedImage<T>>(w, h, s, c);
			std::fill(image->data(), image->data() + image->elementCount(), static_cast<T>(value));
			set->add(std::move(image));
			if (onGpu)
				GL::currentTexture(*set->get(i));
		}
		return set;
	}

	struct Sets
	{
		std::unique_ptr<SharedImageSet> out, a, b, c;
		std::int64_t elements = 0;
		double firstCompilations = 0;
		double firstMaskedCompilations = -1; ///< measured at the first masked run (the library calls a benchmark several times)
	};

	void evaluate(Sets& sets)
	{
		SetLeaf out(*sets.out), a(*sets.a), b(*sets.b), c(*sets.c);
		out = a * b + c;
	}

	/// Membership of the ball of radius 100 pixels around the centre of a 256^3 volume.
	std::shared_ptr<const Mask> ballMask(const SharedImage& frame)
	{
		const auto centre = ChannelWiseScalar<double, -1>(std::vector<double>{128.0, 128.0, 128.0});
		return makeOperandMask<float>(((makeCoordinates(frame, PixelCoordinates) - centre).length() < 100.0).cast<int>());
	}

	void evaluateMasked(Sets& sets)
	{
		static const std::shared_ptr<const Mask> mask = ballMask(*sets.a->get(0));
		SetLeaf out(*sets.out), a(*sets.a), b(*sets.b);
		out = a * b * MaskLeaf<SetLeaf>(a, mask);
	}

	template <class T>
	Sets makeSets(int frames, int w, int h, int s, int channels, bool onGpu)
	{
		Sets sets{makeSet<T>(frames, w, h, s, channels, 0, onGpu), makeSet<T>(frames, w, h, s, channels, 3, onGpu),
		          makeSet<T>(frames, w, h, s, channels, 5, onGpu), makeSet<T>(frames, w, h, s, channels, 7, onGpu)};
		sets.elements = static_cast<std::int64_t>(frames) * w * h * s * channels;
		const auto before = GL::Program::compilationCount();
		evaluate(sets);
		glFinish();
		sets.firstCompilations = static_cast<double>(GL::Program::compilationCount() - before);
		return sets;
	}

	// 256^3 float volume, one frame.
	Sets& floatVolume(bool onGpu)
	{
		static Sets gpu = makeSets<float>(1, 256, 256, 256, 1, true);
		static Sets cpu = makeSets<float>(1, 256, 256, 256, 1, false);
		return onGpu ? gpu : cpu;
	}
	// 16 projections of 512 x 512 pixels with 4 uint16 channels.
	Sets& rgbaFrames(bool onGpu)
	{
		static Sets gpu = makeSets<std::uint16_t>(16, 512, 512, 1, 4, true);
		static Sets cpu = makeSets<std::uint16_t>(16, 512, 512, 1, 4, false);
		return onGpu ? gpu : cpu;
	}

	enum class Path
	{
		Cpu,
		Gpu,
		GpuAndDownload
	};

	void run(benchmark::State& state, Sets& sets, Path path, void (*evaluation)(Sets&) = evaluate)
	{
		const bool masked = evaluation != evaluate;
		if (masked && sets.firstMaskedCompilations < 0)
		{
			// The first evaluation of another tree builds its program outside the timed loop.
			const auto first = GL::Program::compilationCount();
			evaluation(sets);
			glFinish();
			sets.firstMaskedCompilations = static_cast<double>(GL::Program::compilationCount() - first);
		}
		const auto before = GL::Program::compilationCount();
		const auto evaluations = GL::ExpressionGpuBackend::instance().gpuEvaluations();
		for (auto _ : state)
		{
			evaluation(sets);
			if (path != Path::Cpu)
				glFinish();
			if (path == Path::GpuAndDownload)
				for (int i = 0; i < sets.out->size(); ++i)
					benchmark::DoNotOptimize(sets.out->mem(i));
		}
		state.SetItemsProcessed(state.iterations() * sets.elements);
		state.counters["compilations"] = static_cast<double>(GL::Program::compilationCount() - before);
		state.counters["firstCompilations"] = masked ? sets.firstMaskedCompilations : sets.firstCompilations;
		state.counters["gpuEvaluations"] = static_cast<double>(GL::ExpressionGpuBackend::instance().gpuEvaluations() - evaluations);
	}

	void BM_FloatVolume_Cpu(benchmark::State& state) { run(state, floatVolume(false), Path::Cpu); }
	void BM_FloatVolume_Gpu(benchmark::State& state) { run(state, floatVolume(true), Path::Gpu); }
	void BM_FloatVolume_GpuAndDownload(benchmark::State& state) { run(state, floatVolume(true), Path::GpuAndDownload); }
	void BM_MaskedVolume_Cpu(benchmark::State& state) { run(state, floatVolume(false), Path::Cpu, evaluateMasked); }
	void BM_MaskedVolume_Gpu(benchmark::State& state) { run(state, floatVolume(true), Path::Gpu, evaluateMasked); }
	void BM_Uint16x4_Cpu(benchmark::State& state) { run(state, rgbaFrames(false), Path::Cpu); }
	void BM_Uint16x4_Gpu(benchmark::State& state) { run(state, rgbaFrames(true), Path::Gpu); }
	void BM_Uint16x4_GpuAndDownload(benchmark::State& state) { run(state, rgbaFrames(true), Path::GpuAndDownload); }
}

BENCHMARK(BM_FloatVolume_Cpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloatVolume_Gpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FloatVolume_GpuAndDownload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaskedVolume_Cpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MaskedVolume_Gpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Uint16x4_Cpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Uint16x4_Gpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Uint16x4_GpuAndDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) { return Kestrion::Bench::runWithGlContext(argc, argv); }
