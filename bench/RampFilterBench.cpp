// Ramp filtering of the reconstruction benchmark's projections (float frames of 512 x 512, a
// Shepp-Logan kernel of 1023 taps, every lag of a row) through the row convolution on the GPU and on
// the processor, next to two CPU references on all cores: the direct convolution in double and a
// frequency-domain one (Eigen's FFT, float, transforms of 1024, too short for the kernel: a
// yardstick of the transform's cost only). Each benchmark filters a whole set once per iteration;
// "perFrame" is the time per frame (s).
//   Gpu            ConvolutionFilter::apply on the GPU into a set whose frames are already there
//   Processor      the same on the processor (what a software GL driver gets), from frames only in
//                  memory, as read from a file, into the output's GPU copies
//   GpuWholeSet    the cached filter's block run on the GPU on an unchanged set: a new float set
//                  each time (the cache is emptied between iterations)
//   CpuDirect      convolveRows, the double-precision direct sum
//   CpuFft         per row pair: zero-padded complex transform, product with the kernel spectrum,
//                  inverse transform
// Frames per set: the argument (360 is the benchmark problem).
#include "bench/GlBenchMain.h"
#include "frame/Repository_KestrionCT.h"
#include "host/core/Resource.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Texture.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "reconstruction/ConvolutionFilter.h"
#include "reconstruction/GlFourierFilter1D.h"
#include "reconstruction/GlRowConvolution.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>
#include <unsupported/Eigen/FFT>

#include <complex>
#include <cstdio>
#include <map>
#include <memory>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	constexpr int s_size = 512;

	std::unique_ptr<SharedImageSet> makeFrames(int frames, bool onGpu)
	{
		auto set = std::make_unique<SharedImageSet>();
		for (int i = 0; i < frames; ++i)
		{
			auto image = std::make_unique<TypedImage<float>>(s_size, s_size, 1, 1);
			float* data = image->data();
			for (int k = 0; k < s_size * s_size; ++k)
				data[k] = static_cast<float>((k * 7919 + i * 104729) % 1000) * 0.001f;
			set->add(std::move(image));
			if (onGpu)
				GL::currentTexture(*set->get(i));
		}
		return set;
	}

	struct Problem
	{
		std::unique_ptr<SharedImageSet> input, output;
	};

	Problem& problem(int frames, bool onGpu)
	{
		static std::map<std::pair<int, bool>, Problem> problems;
		Problem& p = problems[{frames, onGpu}];
		if (!p.input)
		{
			p.input = makeFrames(frames, onGpu);
			p.output = makeFrames(frames, onGpu);
		}
		return p;
	}

	const std::vector<float>& taps()
	{
		// tau: the isocentre pixel size of the benchmark geometry (0.8 mm at SID 1000, SDD 1536).
		static const std::vector<float> t = GlFourierFilter1D::kernelTaps(GlFourierFilter1D::SheppLogan, 0.54, s_size, 0.8 * 1000.0 / 1536.0, false);
		return t;
	}

	std::unique_ptr<GL::Texture> kernelTexture()
	{
		auto image = MemImage::create(ImageDescriptor(PixelType::Float, static_cast<int>(taps().size()), 1, 1, 1));
		std::copy(taps().begin(), taps().end(), static_cast<float*>(image->rawData()));
		return GL::Texture::fromImage(*image);
	}

	void perFrame(benchmark::State& state, int frames)
	{
		state.counters["perFrame"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
	}

	/// ConvolutionFilter::apply on `device`, from frames that are on the GPU or only in memory.
	void filterOn(benchmark::State& state, ConvolutionFilter::Device device, bool onGpu)
	{
		const int frames = static_cast<int>(state.range(0));
		Problem& p = problem(frames, onGpu);
		auto kernel = kernelTexture();
		ConvolutionFilter filter(*p.input, kernel.get());
		filter.setDevice(device);
		// Outside the timed loop: the GPU pass builds its program, and the output's GPU copies
		// exist from here on.
		filter.apply(*p.input, *p.output);
		glFinish();
		for (auto _ : state)
		{
			if (filter.apply(*p.input, *p.output) != Status::Success)
				state.SkipWithError("filtering failed");
			glFinish();
		}
		perFrame(state, frames);
	}

	void BM_Gpu(benchmark::State& state) { filterOn(state, ConvolutionFilter::Device::Gpu, true); }
	void BM_Processor(benchmark::State& state) { filterOn(state, ConvolutionFilter::Device::Cpu, false); }

	void BM_GpuWholeSet(benchmark::State& state)
	{
		const int frames = static_cast<int>(state.range(0));
		Problem& p = problem(frames, true);
		auto kernel = kernelTexture();
		CachedConvolutionFilter filter(*p.input, kernel.get());
		filter.setDevice(ConvolutionFilter::Device::Gpu);
		for (auto _ : state)
		{
			DataList in{p.input.get()};
			DataList out;
			if (filter.runBlock(in, out) != Status::Success)
				state.SkipWithError("filtering failed");
			glFinish();
			state.PauseTiming();
			filter.clearCache();
			state.ResumeTiming();
		}
		perFrame(state, frames);
	}

	void BM_CpuDirect(benchmark::State& state)
	{
		const int frames = static_cast<int>(state.range(0));
		Problem& p = problem(frames, false);
		const std::size_t n = static_cast<std::size_t>(s_size) * s_size;
		for (auto _ : state)
			for (int i = 0; i < frames; ++i)
				convolveRows(std::span<const float>(static_cast<const float*>(p.input->mem(i)->rawData()), n),
				             std::span<float>(static_cast<float*>(p.output->mem(i)->rawData()), n), s_size, s_size, taps());
		perFrame(state, frames);
	}

	void BM_CpuFft(benchmark::State& state)
	{
		const int frames = static_cast<int>(state.range(0));
		Problem& p = problem(frames, false);
		const int length = 1024; // >= 512 + 256: no wrapped sample reaches the row
		const int centre = static_cast<int>(taps().size() - 1) / 2;
		std::vector<std::complex<float>> kernel(length), spectrum;
		for (int j = 0; j < static_cast<int>(taps().size()); ++j)
			kernel[static_cast<size_t>(((centre - j) % length + length) % length)] = taps()[static_cast<size_t>(j)];
		Eigen::FFT<float> setup;
		setup.fwd(spectrum, kernel);
		const int pairs = s_size / 2;
		for (auto _ : state)
		{
			// One parallel loop over the row pairs of every frame, each thread with its own plan.
#pragma omp parallel
			{
				Eigen::FFT<float> fft;
				std::vector<std::complex<float>> row(length), transformed(length), back(length);
#pragma omp for schedule(dynamic, 16)
				for (int task = 0; task < frames * pairs; ++task)
				{
					const int i = task / pairs;
					const int y = 2 * (task % pairs);
					const float* in = static_cast<const float*>(p.input->mem(i)->rawData());
					float* out = static_cast<float*>(p.output->mem(i)->rawData());
					for (int x = 0; x < length; ++x)
						row[static_cast<size_t>(x)] = x < s_size ? std::complex<float>(in[y * s_size + x], in[(y + 1) * s_size + x]) : 0.0f;
					fft.fwd(transformed, row);
					for (int k = 0; k < length; ++k)
						transformed[static_cast<size_t>(k)] *= spectrum[static_cast<size_t>(k)];
					fft.inv(back, transformed);
					for (int x = 0; x < s_size; ++x)
					{
						out[y * s_size + x] = back[static_cast<size_t>(x)].real();
						out[(y + 1) * s_size + x] = back[static_cast<size_t>(x)].imag();
					}
				}
			}
		}
		perFrame(state, frames);
	}
}

BENCHMARK(BM_Gpu)->Arg(36)->Arg(360)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Processor)->Arg(36)->Arg(360)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GpuWholeSet)->Arg(360)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuDirect)->Arg(36)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuFft)->Arg(360)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
	Repository_KestrionCT repository;
	const int result = Bench::runWithGlContext(argc, argv, [&] { Resource::addRepository(&repository); });
	Resource::removeRepository(&repository);
	return result;
}
