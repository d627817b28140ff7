// Metal artifact reduction of a simulated scan (a water cylinder holding a steel rod, projected on
// a full circle), with its time per frame split into the forward projection of the metal, the
// morphology of the trace, the inpainting pass and the smoothing; the reconstruction it starts
// with is reported on its own. Each figure is the median of several runs.
//
//   bench_metal_artifact [runs=3] [frames=180] [detector=256] [volume=128]
#include "bench/CircularOrbit.h"
#include "bench/GlBenchContext.h"
#include "correction/MetalArtifactReduction.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "frame/CTPlugin.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/gl/Context.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "projectors/GlCBCTProjector.h"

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
	std::unique_ptr<SharedImageSet> projectionSet(int frames, int size)
	{
		ImageDescriptor d(PixelType::Float, size, size);
		d.spacing = Eigen::Vector3d(0.8 * 512.0 / size, 0.8 * 512.0 / size, 1);
		auto set = std::make_unique<SharedImageSet>();
		for (int k = 0; k < frames; ++k)
		{
			set->add(std::make_unique<TypedImage<float>>(size, size, 1, 1));
			set->get(k)->setDescriptor(d);
		}
		Utils::makeConeBeamData(*set);
		ConeBeamMetadata::get(*set)->enableModernGeometry();
		for (int k = 0; k < frames; ++k)
			Bench::placeOnCircle(*set, k, frames, d, 1000.0, 1536.0);
		return set;
	}

	/// Water (0.02 / mm) in a cylinder of radius 0.4 n holding a steel rod (0.5 / mm) of radius
	/// 0.06 n at 0.2 n from the axis; 1 mm voxels about the origin.
	std::unique_ptr<SharedImageSet> phantom(int n)
	{
		auto image = std::make_unique<TypedImage<float>>(n, n, n);
		float* data = image->data();
		const double c = 0.5 * (n - 1);
#pragma omp parallel for
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const double dx = x - c, dy = y - c;
					float v = std::hypot(dx, dy) <= 0.4 * n ? 0.02f : 0.0f;
					if (std::hypot(dx - 0.2 * n, dy) <= 0.06 * n)
						v = 0.5f;
					data[(size_t(z) * n + y) * n + x] = v;
				}
		ImageDescriptor d = image->descriptor();
		d.spacing = Eigen::Vector3d::Constant(1.0);
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::move(image));
		set->get(0)->setDescriptor(d);
		set->setModality(Data::Modality::CT);
		return set;
	}

	double median(std::vector<double> v)
	{
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	}
}

int main(int argc, char** argv)
{
	Log::addStderrSink(Log::Warning);
	auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
	const int runs = arg(1, 3), frames = arg(2, 180), detector = arg(3, 256), n = arg(4, 128);
	auto context = Kestrion::Bench::createGlContext();
	if (!context)
		return 1;
	std::printf("%d frames of %d^2 pixels, reconstruction %d^3 voxels, median of %d runs\n", frames, detector, n, runs);
	CTPlugin plugin;
	plugin.init();

	auto volume = phantom(n);
	auto scan = projectionSet(frames, detector);
	GlCBCTProjector projector(*volume, *scan);
	if (projector.apply(*volume, *scan) != Status::Success)
	{
		std::fprintf(stderr, "The simulated scan cannot be projected\n");
		return 1;
	}

	Properties p;
	Properties* grid = p.addSubProperties("reconAlgorithm")->addSubProperties("VolumeDescriptor");
	grid->setParam("width", n);
	grid->setParam("height", n);
	grid->setParam("slices", n);
	grid->setParam("spacing", Eigen::Vector3d(1, 1, 1));

	std::vector<double> recon, forward, morphology, inpainting, smoothing, whole;
	for (int run = 0; run <= runs; ++run)
	{
		MetalArtifactReduction mar(*scan);
		mar.configure(&p);
		mar.p_metalThreshold.setValue(0.1);
		const auto start = std::chrono::steady_clock::now();
		mar.compute();
		const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		if (mar.status() != Algorithm::Success)
		{
			std::fprintf(stderr, "Metal artifact reduction failed\n");
			return 1;
		}
		if (run == 0)
			continue; // warm-up: shaders compile, textures are made
		const auto& t = mar.timings();
		const double f = 1000.0 / std::max(t.frames, 1);
		recon.push_back(t.reconstruction);
		forward.push_back(t.forwardProjection * f);
		morphology.push_back(t.morphology * f);
		inpainting.push_back(t.inpainting * f);
		smoothing.push_back(t.smoothing * f);
		whole.push_back(wall);
	}
	const double perFrame = median(forward) + median(morphology) + median(inpainting) + median(smoothing);
	std::printf("reconstruction: %.3f s\n", median(recon));
	std::printf("per frame: forward projection %.2f ms, morphology %.2f ms, inpainting %.2f ms, smoothing %.2f ms, sum %.2f ms\n", median(forward),
	            median(morphology), median(inpainting), median(smoothing), perFrame);
	std::printf("whole run: %.3f s\n", median(whole));
	return 0;
}
