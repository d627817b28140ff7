// Bead detection of one 1024 x 1024 projection on one core, and tracking of 400 frames of 24 beads,
// each beside a plain pass over the same data (the float copy of the frame; one nearest-neighbour
// search per detection), so the figures read as ratios on any machine.
#include "calibration/PointExtraction.h"
#include "host/lib/ImageProcessing.h"
#include "tests/calibration_tracking/BeadImages.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;
	using namespace Kestrion::CT::TrackingTest;

	/// The default helix (10 beads, 120 mm, 5 mm, 12.5 degrees) seen from the front at 0.25 mm
	/// pixels with a magnification of 1.7: beads of 1.5 mm radius about 10 pixels across.
	const TypedImage<std::uint16_t>& helixFrame()
	{
		static const auto image = [] {
			std::vector<Disc> discs;
			for (int k = 0; k < 10; ++k)
			{
				const double angle = (157.5 + 12.5 * k) * std::numbers::pi / 180.0;
				discs.push_back({Eigen::Vector2d(512 + 60.0 * std::cos(angle) * 1.7 / 0.25, 512 - (22.5 - 5.0 * k) * 1.7 / 0.25), 1.5 * 1.7 / 0.25 / 2});
			}
			return drawBeads(1024, 1024, discs, 15000, [](int x, int y) { return 40000.0 - 6.0 * x + 3.0 * y; });
		}();
		return *image;
	}

	void extractPointsOneCore(benchmark::State& state)
	{
		const auto& image = helixFrame();
		omp_set_num_threads(1);
		for (auto _ : state)
		{
			PointExtraction::PointList points;
			PointExtraction::extractPoints(&image, points, 7, 30, 0.08, 0.8, 0.05, true, false, nullptr);
			benchmark::DoNotOptimize(points.data());
			state.counters["beads"] = double(points.size());
		}
	}
	BENCHMARK(extractPointsOneCore)->Unit(benchmark::kMillisecond)->MinTime(2.0);

	void floatCopyOneCore(benchmark::State& state)
	{
		const auto& image = helixFrame();
		omp_set_num_threads(1);
		for (auto _ : state)
			benchmark::DoNotOptimize(ImageProcessing::createFloat(image, ImageProcessing::normalizeMinMax));
	}
	BENCHMARK(floatCopyOneCore)->Unit(benchmark::kMillisecond)->MinTime(2.0);

	/// 400 frames of 24 beads on the ellipses of a turning phantom, a few detections missing.
	PointExtraction::PointLists beadFrames()
	{
		PointExtraction::PointLists points(400);
		for (int b = 0; b < 24; ++b)
			for (int f = 0; f < 400; ++f)
			{
				if ((f * 7 + b * 3) % 53 == 0)
					continue;
				const double t = 2 * std::numbers::pi * f / 400 + b * 0.26;
				points[size_t(f)].push_back({512 + 300 * std::cos(t), 60 + 38.0 * b + 15 * std::sin(t), 5.0, 0});
			}
		return points;
	}

	void trackPoints(benchmark::State& state)
	{
		const auto frames = beadFrames();
		for (auto _ : state)
		{
			auto points = frames;
			const auto result = PointExtraction::trackPoints(points, 10, true, 2, 4, true, true, false, true, false);
			benchmark::DoNotOptimize(result.first);
			state.counters["tracks"] = result.first;
		}
	}
	BENCHMARK(trackPoints)->Unit(benchmark::kMillisecond)->MinTime(2.0);

	void nearestSearchPerDetection(benchmark::State& state)
	{
		const auto frames = beadFrames();
		for (auto _ : state)
		{
			auto points = frames;
			for (size_t f = 1; f < points.size(); ++f)
				for (auto& p : points[f])
				{
					double best = std::numeric_limits<double>::infinity();
					for (const auto& q : points[f - 1])
						best = std::min(best, std::hypot(p.x - q.x, p.y - q.y));
					p.size = best;
				}
			benchmark::DoNotOptimize(points.data());
		}
	}
	BENCHMARK(nearestSearchPerDetection)->Unit(benchmark::kMillisecond)->MinTime(2.0);
}

BENCHMARK_MAIN();
