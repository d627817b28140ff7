// Polychromatic intensity integration.
//
// 1. The look-up table of a normalised 120 kV spectrum (119 energies) and two materials (water and
//    aluminium, 1000 x 1000 entries), next to a plain OpenMP double loop of the same sums written
//    here, in the same run.
// 2. The table pass over `frames` two-channel float frames of 512^2 integrated densities, next to
//    the expression path on the same frames.
// Each line is the median wall time of `runs` runs, with the ratio to its reference.
//
//   bench_spectral_integration [runs=5] [frames=360]
#include "frame/Repository_KestrionCT.h"
#include "bench/GlBenchContext.h"
#include "host/core/Resource.h"
#include "host/gl/Context.h"
#include "host/gl/ImageTexture.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "simulation/MassAttenuation.h"
#include "simulation/PolychromaticIntegration.h"
#include "simulation/TubeSpectrum.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::CT::Spectral;

namespace
{
	double medianSeconds(int runs, const std::function<void()>& work)
	{
		std::vector<double> times;
		for (int r = 0; r < runs; ++r)
		{
			const auto start = std::chrono::steady_clock::now();
			work();
			times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		}
		std::sort(times.begin(), times.end());
		return times[times.size() / 2];
	}

	/// The same sums as the table, as one would write them directly.
	std::vector<float> plainTable(const std::vector<std::vector<float>>& mu, const std::vector<float>& weights, const double (&min)[2], const double (&max)[2])
	{
		std::vector<float> table(1000000);
		const double sx = (max[0] - min[0]) / 999.0, sy = (max[1] - min[1]) / 999.0;
#pragma omp parallel for schedule(static)
		for (int r = 0; r < 1000; ++r)
			for (int c = 0; c < 1000; ++c)
			{
				const double lx = min[0] + c * sx, ly = min[1] + r * sy;
				double sum = 0.0;
				for (size_t e = 0; e < weights.size(); ++e)
					sum += weights[e] * std::exp(std::min(0.0, -mu[0][e] * lx - mu[1][e] * ly));
				table[size_t(r) * 1000 + size_t(c)] = float(sum);
			}
		return table;
	}
}

int main(int argc, char** argv)
{
	const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
	const int frames = argc > 2 ? std::atoi(argv[2]) : 360;
	auto context = Kestrion::Bench::createGlContext();
	if (!context)
		return 1;
	Repository_KestrionCT shaders;
	Resource::addRepository(&shaders);

	std::vector<float> energies, weights;
	if (!loadXRaySpectrum(1.0f, 120.0f, 7.0f, energies, weights))
		return 1;
	const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
	for (float& w : weights)
		w = float(w / total);
	std::vector<std::vector<float>> mu(2);
	if (!loadMuRho("H2O", energies, mu[0]) || !loadMuRho("Al", energies, mu[1]))
		return 1;
	const double min[2] = {0.0, 0.0}, max[2] = {0.4, 0.05};

	std::vector<float> table, plain;
	const double tTable = medianSeconds(runs, [&] { table = intensityLookUpTable(mu, weights, min, max); });
	const double tPlain = medianSeconds(runs, [&] { plain = plainTable(mu, weights, min, max); });
	double worst = 0.0;
	for (size_t i = 0; i < table.size(); ++i)
		worst = std::max(worst, double(std::abs(table[i] - plain[i])));
	std::printf("table 1000x1000, %zu energies: %.4f s | plain OpenMP loop %.4f s | ratio %.2f | largest difference %.2e\n", energies.size(), tTable, tPlain,
	            tTable / tPlain, worst);
	std::fflush(stdout);

	const int size = 512;
	SharedImageSet input, output;
	for (int k = 0; k < frames; ++k)
	{
		auto frame = std::make_unique<TypedImage<float>>(size, size, 1, 2);
		for (int y = 0; y < size; ++y)
			for (int x = 0; x < size; ++x)
			{
				const float r = std::hypot(x - 256.0f, y - 256.0f) / 256.0f;
				frame->data()[(y * size + x) * 2] = r < 1.0f ? 0.3f * std::sqrt(1.0f - r * r) : 0.0f;
				frame->data()[(y * size + x) * 2 + 1] = r < 0.3f ? 0.02f * float(k % 7) / 6.0f : 0.0f;
			}
		input.add(std::move(frame));
		output.add(std::make_unique<TypedImage<float>>(size, size, 1, 1));
		GL::currentTexture(*input.get(k));
		GL::currentTexture(*output.get(k));
	}
	const std::vector<std::string> basis = {"H2O", "Al"};
	const double tPass = medianSeconds(runs, [&] {
		intDensityToIntensity(IntegrationPath::LookUpTable, basis, energies, weights, input, output);
		glFinish();
	});
	const double tExpr = medianSeconds(runs, [&] {
		intDensityToIntensity(IntegrationPath::Expression, basis, energies, weights, input, output);
		glFinish();
	});
	std::printf("%d frames of %d^2: table path %.3f s | expression path %.3f s | ratio %.3f\n", frames, size, tPass, tExpr, tPass / tExpr);
	Resource::removeRepository(&shaders);
	return 0;
}
