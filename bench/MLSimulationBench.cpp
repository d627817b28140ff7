// Items per second of the machine-learning simulation operations on a 128^3 float CT (a ball in a
// larger ellipsoid, 2 mm voxels): "ConeBeamSimulation" to one 512^2 frame (its projector made by
// the first, untimed item, as in a pipeline), and "SimulateCBCT" with reconstruction (a full
// scan of 512^2 frames and an FDK onto the CT's grid). Beside the first, the reference figure:
// the cone-beam simulation algorithm rendering the same frame with its own DRR renderer. Each line
// is the median of several runs.
//
//   bench_ml_simulation [runs=5] [volume=128] [frame=512] [cbctFrames=300] [reconSize=250]
#include "frame/CTPlugin.h"
#include "bench/GlBenchContext.h"
#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/lib/SharedImageSet.h"
#include "ml/ConeBeamSimulationOperation.h"
#include "ml/SimulateCBCTOperation.h"
#include "simulation/ConeBeamSimulation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	std::shared_ptr<SharedImageSet> phantom(int n)
	{
		const double s = 256.0 / n;
		auto image = std::make_unique<TypedImage<float>>(n, n, n, 1);
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const Eigen::Vector3d p((x - 0.5 * n + 0.5) * s, (y - 0.5 * n + 0.5) * s, (z - 0.5 * n + 0.5) * s);
					float v = 0.0f;
					if ((p.cwiseQuotient(Eigen::Vector3d(110, 90, 120))).squaredNorm() <= 1.0)
						v = 0.02f;
					if ((p - Eigen::Vector3d(20, -10, 5)).norm() <= 30.0)
						v = 0.04f;
					image->at(x, y, z) = v;
				}
		ImageDescriptor d = image->descriptor();
		d.spacing = Eigen::Vector3d::Constant(s);
		auto set = std::make_shared<SharedImageSet>(std::move(image));
		set->get(0)->setDescriptor(d);
		set->setModality(Data::Modality::CT);
		return set;
	}

	double seconds(const std::function<void()>& f)
	{
		const auto start = std::chrono::steady_clock::now();
		f();
		return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
	const int runs = std::max(1, arg(1, 5)), n = arg(2, 128), side = arg(3, 512), cbctFrames = arg(4, 300), reconSize = arg(5, 250);
	auto context = Kestrion::Bench::createGlContext();
	if (!context)
		return 1;
	CTPlugin plugin;
	plugin.init();
	const auto ct = phantom(n);

	// The operation, one frame per item.
	ConeBeamSimulationOperation simulation;
	simulation.p_width.setValue(side);
	simulation.p_height.setValue(side);
	auto item = [&] {
		ML::DataItem one;
		one.set("ct", ct);
		return one;
	};
	{
		ML::DataItem warm = item();
		simulation.process(warm);
	}
	std::vector<double> times;
	for (int r = 0; r < runs; ++r)
	{
		ML::DataItem one = item();
		times.push_back(seconds([&] { simulation.process(one); }));
	}
	const double operation = median(times);

	// The reference: the simulation algorithm's own renderer, one frame of the same size.
	times.clear();
	for (int r = 0; r < runs; ++r)
	{
		ConeBeamSimulation algorithm(*ct->get(0), nullptr);
		algorithm.setGeometryPreset(ConeBeamSimulation::SingleShot);
		algorithm.p_width.setValue(side);
		algorithm.p_height.setValue(side);
		algorithm.p_frames.setValue(1);
		algorithm.p_projType.setValue(ConeBeamSimulation::LogConverted);
		times.push_back(seconds([&] {
			algorithm.compute();
			auto out = algorithm.takeOutput();
		}));
	}
	const double reference = median(times);
	std::printf("ConeBeamSimulation  %dx%d frame of a %d^3 CT: %8.4f s/item  %7.2f items/s   (DRR algorithm %8.4f s, operation/DRR time %.2f)\n", side, side, n,
	            operation, 1.0 / operation, reference, operation / reference);
	std::fflush(stdout);

	SimulateCBCTOperation cbct;
	cbct.p_reconstruct.setValue(true);
	cbct.p_numFrames.setValue(cbctFrames);
	cbct.p_reconSize.setValue(reconSize);
	times.clear();
	for (int r = 0; r < runs; ++r)
	{
		ML::DataItem one = item();
		times.push_back(seconds([&] { cbct.process(one); }));
	}
	const double simulated = median(times);
	std::printf("SimulateCBCT        %d frames, FDK onto %d mm: %8.3f s/item  %7.3f items/s\n", cbctFrames, reconSize, simulated, 1.0 / simulated);
	return 0;
}
