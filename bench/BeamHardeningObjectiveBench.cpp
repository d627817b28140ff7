// Evaluations per second of the beam hardening objective (single material, N = 4) on the default
// 128 x 128 x 50 float volume, beside a plain OpenMP loop that computes the same masked sum
// sum ((sum_i c_i T_i - v) m)^2 from the same arrays. Each figure is the median of several runs;
// the first evaluation, which gathers the terms' masked moments once, is timed on its own.
//
//   bench_beam_hardening [runs=5] [evaluations=20] [slices=50]
#include "correction/BeamHardeningCompensation.h"
#include "bench/GlBenchContext.h"
#include "data/ConeBeamRegistrations.h"
#include "data/ConeBeamUtils.h"
#include "frame/Repository_KestrionCT.h"
#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/gl/Context.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "reconstruction/FDK.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/SolverRegistration.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	double median(std::vector<double> v)
	{
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	}

	std::unique_ptr<SharedImageSet> volume(int w, int h, int s, unsigned seed)
	{
		auto image = std::make_unique<TypedImage<float>>(w, h, s, 1);
		for (std::int64_t k = 0; k < image->elementCount(); ++k)
			image->data()[k] = float(((k * 2654435761u + seed * 40503u) % 1000) / 1000.0);
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::make_shared<SharedImage>(std::move(image)));
		return set;
	}
}

int main(int argc, char** argv)
{
	Log::addStderrSink(Log::Warning);
	auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
	const int runs = arg(1, 5), evaluations = arg(2, 20), slices = arg(3, 50);
	auto context = Kestrion::Bench::createGlContext();
	if (!context)
		return 1;
	// The compensation's filter set makes its programs when it is constructed.
	Repository_KestrionCT shaders;
	Resource::addRepository(&shaders);
	registerConeBeamDataModel();
	registerOptimizationProblems();
	registerSolver<FDK>(FDK::factoryName);

	auto projections = volume(8, 8, 1, 0);
	Utils::makeConeBeamData(*projections);
	BeamHardeningCompensation bhc(*projections);
	const int n = 4, w = 128, h = 128;
	for (int i = 0; i < n; ++i)
		bhc.reconstructionTerms().push_back(volume(w, h, slices, unsigned(i + 1)));
	bhc.phantomMask() = std::make_unique<ExplicitMask>(Eigen::Vector3i(w, h, slices), std::uint8_t(0));
	for (std::int64_t k = 0; k < bhc.phantomMask()->image().elementCount(); k += 3)
		bhc.phantomMask()->image().data()[k] = 1;
	bhc.phantomValue() = 0.5;

	std::vector<const float*> terms;
	for (auto& t : bhc.reconstructionTerms())
		terms.push_back(TypedImage<float>::cast(t->get(0)->mem())->data());
	const std::uint8_t* mask = bhc.phantomMask()->image().data();
	const std::int64_t voxels = std::int64_t(w) * h * slices;

	// The first evaluation also gathers the masked moments of the terms, which later ones reuse.
	const auto firstStart = std::chrono::steady_clock::now();
	const double first[4] = {0.0, 1.0, 0.0, 0.0};
	bhc.evaluate(n, first, nullptr);
	const double firstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - firstStart).count();

	std::vector<double> objective, plain;
	double a = 0, b = 0;
	for (int run = 0; run <= runs; ++run)
	{
		auto start = std::chrono::steady_clock::now();
		for (int e = 0; e < evaluations; ++e)
		{
			const double x[4] = {0.0, 1.0, 0.01 * e, 0.001};
			a = bhc.evaluate(n, x, nullptr);
		}
		const double t1 = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		start = std::chrono::steady_clock::now();
		for (int e = 0; e < evaluations; ++e)
		{
			const double x[4] = {0.0, 1.0, 0.01 * e, 0.001};
			double d = 0.0;
#pragma omp parallel for reduction(+ : d)
			for (std::int64_t k = 0; k < voxels; ++k)
			{
				double c = 0.0;
				for (int i = 0; i < n; ++i)
					c += x[i] * terms[size_t(i)][k];
				const double r = (c - 0.5) * mask[k];
				d += r * r;
			}
			b = d + 0.01 * (x[0] + x[1] + x[2] + x[3] - 1.0) * (x[0] + x[1] + x[2] + x[3] - 1.0) + 0.01 * (x[1] - 1.0) * (x[1] - 1.0);
		}
		const double t2 = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		if (run == 0)
			continue; // warm-up
		objective.push_back(evaluations / t1);
		plain.push_back(evaluations / t2);
	}
	std::printf("volume %d x %d x %d, N = %d, last values %.6g (objective) %.6g (plain)\n", w, h, slices, n, a, b);
	std::printf("first evaluation (moments of the terms included): %.1f ms\n", 1e3 * firstSeconds);
	std::printf("objective: %.2f evaluations/s, plain loop: %.2f evaluations/s, ratio plain/objective %.2f\n", median(objective), median(plain),
	            median(plain) / median(objective));
	Resource::removeRepository(&shaders);
	return 0;
}
