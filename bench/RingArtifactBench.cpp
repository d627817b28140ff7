// Ring artifact reduction of a 256^3 float volume of 1 mm voxels (a water cylinder with a few
// rings) in place, with the time per slice of each step: the two polar conversions (GPU, with
// their transfers), the radial median pass, the angular mean pass, the residual step on the
// slice's own pixels and the subtraction. Beside it,
// in the same run, a plain OpenMP radial median of the same window over a polar image of the same
// size, as the reference figure of the two filter passes. Each figure is the median of several
// runs.
//
//   bench_ring_artifact [runs=3] [volume=256] [radius=15]
#include "correction/RingArtifactReduction.h"
#include "bench/GlBenchContext.h"
#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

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

	std::unique_ptr<SharedImageSet> volumeOf(int n)
	{
		auto image = std::make_unique<TypedImage<float>>(n, n, n);
		float* data = image->data();
#pragma omp parallel for
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double r = std::hypot(x + 0.5 - 0.5 * n, y + 0.5 - 0.5 * n);
					double v = r < 0.4 * n ? 1000.0 : 0.0;
					for (double ring : {0.1 * n, 0.2 * n, 0.3 * n})
						v += std::abs(r - ring) < 0.5 ? 30.0 : 0.0;
					data[(size_t(z) * n + y) * n + x] = float(v);
				}
		ImageDescriptor d = image->descriptor();
		d.spacing = Eigen::Vector3d::Constant(1.0);
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::move(image));
		set->get(0)->setDescriptor(d);
		return set;
	}

	/// The plain median: every pixel of a w x h row-major image gets the median of the 2r + 1
	/// rows about it (clamped at both ends), parallel over the columns.
	void plainRadialMedian(const float* in, float* out, int w, int h, int r)
	{
#pragma omp parallel
		{
			std::vector<float> window(size_t(2 * r + 1));
#pragma omp for schedule(static)
			for (int c = 0; c < w; ++c)
				for (int j = 0; j < h; ++j)
				{
					for (int k = -r; k <= r; ++k)
						window[size_t(k + r)] = in[size_t(std::clamp(j + k, 0, h - 1)) * w + c];
					std::nth_element(window.begin(), window.begin() + r, window.end());
					out[size_t(j) * w + c] = window[size_t(r)];
				}
		}
	}
}

int main(int argc, char** argv)
{
	Log::addStderrSink(Log::Warning);
	auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
	const int runs = arg(1, 3), n = arg(2, 256), radius = arg(3, 15);
	auto context = Kestrion::Bench::createGlContext();
	if (!context)
		return 1;

	std::vector<double> toPolar, radial, angular, toSlice, residual, subtract, total, plain;
	int rows = 0, columns = 0;
	for (int run = 0; run <= runs; ++run)
	{
		auto volume = volumeOf(n);
		RingArtifactReduction ring(*volume);
		ring.p_medianFilterRadius.setValue(radius);
		const auto start = std::chrono::steady_clock::now();
		ring.compute();
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		if (ring.status() != Algorithm::Success)
		{
			std::fprintf(stderr, "ring artifact reduction failed\n");
			return 1;
		}
		rows = ring.polarDescriptor().height;
		columns = ring.polarDescriptor().width;
		// The plain median over as many polar images as there are slices.
		std::vector<float> in(size_t(rows) * columns), out(in.size());
		for (size_t i = 0; i < in.size(); ++i)
			in[i] = float((i * 7919) % 1000);
		const auto plainStart = std::chrono::steady_clock::now();
		for (int z = 0; z < n; ++z)
			plainRadialMedian(in.data(), out.data(), columns, rows, radius);
		const double plainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - plainStart).count();
		if (run == 0)
			continue; // warm-up
		const auto& t = ring.timings();
		toPolar.push_back(t.toPolar / n);
		radial.push_back(t.radial / n);
		angular.push_back(t.angular / n);
		toSlice.push_back(t.toSlice / n);
		residual.push_back(t.residual / n);
		subtract.push_back(t.subtract / n);
		total.push_back(seconds / n);
		plain.push_back(plainSeconds / n);
	}
	std::printf("%d^3 volume, polar images of %d x %d, median window %d, median of %d runs, ms per slice:\n", n, columns, rows, 2 * radius + 1, runs);
	std::printf("  to polar (GPU)       %8.3f\n", 1e3 * median(toPolar));
	std::printf("  radial pass          %8.3f\n", 1e3 * median(radial));
	std::printf("  angular pass         %8.3f\n", 1e3 * median(angular));
	std::printf("  back to slice (GPU)  %8.3f\n", 1e3 * median(toSlice));
	std::printf("  residual rings (CPU) %8.3f\n", 1e3 * median(residual));
	std::printf("  subtraction          %8.3f\n", 1e3 * median(subtract));
	std::printf("  whole slice          %8.3f\n", 1e3 * median(total));
	std::printf("  plain radial median  %8.3f\n", 1e3 * median(plain));
	std::printf("radial + angular passes / plain median: %.2fx\n", (median(radial) + median(angular)) / median(plain));
	return 0;
}
