// A polychromatic spectral simulation of an n^3 CT volume (water cylinder in air with a bone rod)
// into `frames` frames of `detector`^2 pixels with the default spectrum (120 kV, 5 mm Al, 1 mm CsI),
// split into its passes, next to a plain forward projection of a float volume on the same geometry
// (the projector alone, as the forward-projection algorithm runs it).
//
//   bench_spectral_simulation [runs=3] [frames=180] [n=128] [detector=256]
//
// Lines: the whole run, then its volume projection, look-up table, table pass (without the table)
// and log conversion, each as the median wall time of `runs` runs and as a ratio to the plain
// forward projection.
#include "data/ConeBeamMetadata.h"
#include "bench/GlBenchContext.h"
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "frame/CTPlugin.h"
#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/Limits.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ImageMath.h"
#include "projectors/GlCBCTProjector.h"
#include "simulation/BasisMaterialDensity.h"
#include "simulation/LayerResponse.h"
#include "simulation/MassAttenuation.h"
#include "simulation/PolychromaticIntegration.h"
#include "simulation/SpectralXRaySimulation.h"
#include "simulation/TubeSpectrum.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	double phantom(int x, int y, int z, int n)
	{
		const double c = 0.5 * (n - 1), dx = x - c, dy = y - c;
		const double r = std::hypot(dx, dy);
		if (r > 0.4 * n)
			return -1000.0;
		if (std::hypot(dx - 0.15 * n, dy) < 0.05 * n)
			return 1200.0;
		return 0.0;
	}

	std::unique_ptr<SharedImageSet> volume(int n, const std::function<double(int, int, int)>& f)
	{
		auto image = std::make_unique<TypedImage<float>>(n, n, n);
		float* data = image->data();
#pragma omp parallel for
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
					data[(size_t(z) * n + y) * n + x] = float(f(x, y, z));
		auto set = std::make_unique<SharedImageSet>(std::move(image));
		set->setModality(Data::Modality::CT);
		GL::currentTexture(*set->get(0));
		return set;
	}

	/// A cone-beam set of `frames` float frames of `channels` channels with the given geometry.
	std::unique_ptr<SharedImageSet> projections(const GeometryUtils::RecordList& geometry, int size, int channels)
	{
		auto set = Utils::makeConeBeamData();
		for (size_t k = 0; k < geometry.size(); ++k)
			set->add(std::make_unique<TypedImage<float>>(size, size, 1, channels));
		ConeBeamMetadata::get(*set)->enableModernGeometry();
		GeometryUtils::applyFullGeometryRepresentation(*set, geometry);
		for (int k = 0; k < set->size(); ++k)
			GL::currentTexture(*set->get(k));
		return set;
	}

	double timed(int runs, const std::function<void()>& f)
	{
		f();
		std::vector<double> wall;
		for (int r = 0; r < runs; ++r)
		{
			const auto start = std::chrono::steady_clock::now();
			f();
			GL::finish();
			wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		}
		std::sort(wall.begin(), wall.end());
		return wall[wall.size() / 2];
	}

	void check(bool ok, const char* what)
	{
		if (!ok)
		{
			std::fprintf(stderr, "%s failed\n", what);
			std::exit(1);
		}
	}
}

int main(int argc, char** argv)
{
	Log::addStderrSink(Log::Warning);
	auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
	const int runs = arg(1, 3), frames = arg(2, 180), n = arg(3, 128), detector = arg(4, 256);
	auto context = Kestrion::Bench::createGlContext();
	if (!context)
		return 1;
	std::printf("%d^3 voxels, %d frames of %d^2 pixels, median of %d runs\n", n, frames, detector, runs);
	CTPlugin plugin;
	plugin.init();

	auto ct = volume(n, [n](int x, int y, int z) { return phantom(x, y, z, n); });
	auto plain = volume(n, [n](int x, int y, int z) { return 0.001 * (phantom(x, y, z, n) + 1000.0); });

	SpectralXRaySimulation sim(ct.get(), {});
	sim.p_simulationMode.setValue(SpectralXRaySimulation::Polychromatic);
	sim.p_frames.setValue(frames);
	sim.p_width.setValue(detector);
	sim.p_height.setValue(detector);
	const double whole = timed(runs, [&] {
		sim.compute();
		check(sim.status() == Algorithm::Success, "simulation");
		sim.takeOutput();
	});

	// The run's passes, on the geometry the run used.
	const GeometryUtils::RecordList geometry = sim.frameGeometry();
	auto single = projections(geometry, detector, 1);
	auto densities = projections(geometry, detector, 2);
	GlCBCTProjector projector(*plain, *single);
	const double forward = timed(runs, [&] { check(projector.apply(*plain, *single) == Status::Success, "plain projection"); });

	const auto expression = Spectral::basisMaterialDensityExpression(*ct);
	const double project = timed(runs, [&] { check(projector.apply(*expression, *ct, *densities) == Status::Success, "basis projection"); });

	std::vector<float> energies, weights;
	check(Spectral::loadXRaySpectrum(1.0f, 120.0f, 7.0f, energies, weights), "spectrum");
	check(Spectral::applyPrefilter(energies, "Al", 5.0f, 0.0027f, weights), "prefilter");
	check(Spectral::applyDetector(energies, "Cesium_Iodide", 1.0f, 0.00451f, true, weights), "detector");
	const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
	for (float& w : weights)
		w = float(w / total);
	std::vector<std::vector<float>> mu(2);
	check(Spectral::loadMuRho("H2O", energies, mu[0]) && Spectral::loadMuRho("Al", energies, mu[1]), "tables");
	const ImageMath::ConstSetLeaf in(densities.get());
	const Eigen::VectorXd lo = in.min(), hi = in.max();
	const double min[2] = {lo[0], lo[1]}, max[2] = {hi[0], hi[1]};
	const double table = timed(runs, [&] { Spectral::intensityLookUpTable(mu, weights, min, max); });
	const std::vector<std::string> basis = {"H2O", "Al"};
	const auto path = Spectral::integrationPath(2, std::int64_t(frames) * detector * detector);
	const double integration = timed(runs, [&] { check(Spectral::intDensityToIntensity(path, basis, energies, weights, *densities, *single), "integration"); });
	ImageMath::SetLeaf out(*single);
	const double logConversion = timed(runs, [&] { check(out.assign(-out.log()), "log conversion"); });

	auto line = [&](const char* what, double t) { std::printf("%-40s %8.3f s  %6.2fx\n", what, t, t / forward); };
	line("ConeBeamForward (plain float volume)", forward);
	line("SpectralXRaySimulation (whole run)", whole);
	line("  volume projection (two channels)", project);
	line("  look-up table", path == Spectral::IntegrationPath::LookUpTable ? table : 0.0);
	line(path == Spectral::IntegrationPath::LookUpTable ? "  table pass (without the table)" : "  expression pass (no table)",
		path == Spectral::IntegrationPath::LookUpTable ? integration - table : integration);
	line("  log conversion", logConversion);
	return 0;
}
