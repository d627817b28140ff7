#pragma once
// The main function of GPU benchmarks: creates the OpenGL context the benchmarks run in, names
// the renderer, then runs the benchmarks selected on the command line.
#include "bench/GlBenchContext.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <string>

namespace Kestrion::Bench
{
	/// `withContext` runs once the context exists and before the benchmarks (resources, say).
	inline int runWithGlContext(int argc, char** argv, const std::function<void()>& withContext = {})
	{
		auto context = createGlContext();
		if (!context)
			return 1;
		if (withContext)
			withContext();
		benchmark::Initialize(&argc, argv);
		if (benchmark::ReportUnrecognizedArguments(argc, argv))
			return 1;
		benchmark::RunSpecifiedBenchmarks();
		benchmark::Shutdown();
		return 0;
	}
}
