// One cost evaluation of the geometry self-calibration next to one FDK of the same problem: a
// legacy scan of `frames` frames of d^2 pixels over 360 degrees of a ball phantom, reconstructed on
// n^3 voxels. Each line is the median of `runs` wall-clock times after one warm-up run; the
// evaluation lines are also given as a ratio to the FDK. The residual mode's forward projection of
// the volume and the total variation of the reconstructed volume are timed on their own as well.
//
// Arguments: n frames d runs (default 128 180 256 5).
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "data/ConeBeamUtils.h"
#include "frame/Repository_KestrionCT.h"
#include "geometry/GeometryGeneratorRegistrations.h"
#include "host/core/Properties.h"
#include "host/core/Resource.h"
#include "host/gl/Context.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "optimisation/GeometrySelfCalibration.h"
#include "projectors/GlCBCTProjector.h"
#include "reconstruction/FDK.h"
#include "solvers/IsotropicTV.h"
#include "solvers/LeastSquaresProblems.h"
#include "solvers/SolverRegistration.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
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

	double timed(int runs, const std::function<void()>& f)
	{
		f();
		std::vector<double> seconds;
		for (int r = 0; r < runs; ++r)
		{
			const auto start = std::chrono::steady_clock::now();
			f();
			seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		}
		return median(seconds);
	}
}

int main(int argc, char** argv)
{
	const int n = argc > 1 ? std::atoi(argv[1]) : 128;
	const int frames = argc > 2 ? std::atoi(argv[2]) : 180;
	const int d = argc > 3 ? std::atoi(argv[3]) : 256;
	const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
	std::string error;
	auto context = GL::Context::create(&error);
	if (!context || !context->makeCurrent())
	{
		std::fprintf(stderr, "No OpenGL context: %s\n", error.c_str());
		return 1;
	}
	Repository_KestrionCT shaders;
	Resource::addRepository(&shaders);
	registerConeBeamDataModel();
	registerGeometryGeneratorCreators();
	registerOptimizationProblems();
	registerSolver<FDK>(FDK::factoryName);

	// The scan: 1000 mm source-detector, 500 mm source-centre, a detector of 2 n mm.
	ImageDescriptor pd(PixelType::Float, d, d);
	pd.spacing = Eigen::Vector3d(2.0 * n / d, 2.0 * n / d, 1.0);
	auto scan = std::make_unique<SharedImageSet>();
	for (int i = 0; i < frames; ++i)
		scan->add(std::make_unique<TypedImage<float>>(pd));
	Utils::makeConeBeamData(*scan);
	auto& g = ConeBeamMetadata::get(*scan)->geometry();
	g.sourceDetDistance = 1000.0;
	g.sourcePatDistance = 500.0;
	g.detSizeX = g.detSizeY = 2.0 * n;
	g.reconSize = n;
	g.angleRange = 360.0;
	g.useMatrices = false;
	ImageDescriptor vd(PixelType::Float, n, n, n);
	vd.spacing = Eigen::Vector3d::Ones();
	auto ball = std::make_unique<TypedImage<float>>(vd);
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
			{
				const Eigen::Vector3d p = Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5 - 0.5 * n);
				ball->at(x, y, z) = p.norm() < 0.35 * n ? 0.02f : 0.0f;
			}
	SharedImageSet phantom(std::move(ball));
	{
		GlCBCTProjector projector(phantom, *scan);
		projector.apply(phantom, *scan);
	}

	GeometrySelfCalibration algorithm(*scan, nullptr);
	Properties settings;
	Properties* volume = settings.addSubProperties("reconAlgorithm")->addSubProperties("VolumeDescriptor");
	volume->setParam("width", n);
	volume->setParam("height", n);
	volume->setParam("slices", n);
	volume->setParam("spacing", Eigen::Vector3d(1, 1, 1));
	algorithm.configure(&settings);
	ReconstructionAlgorithm& recon = *algorithm.getReconAlgorithm();
	std::vector<double> x(17);
	for (int i = 0; i < 17; ++i)
		x[size_t(i)] = g.par(i);

	std::printf("problem: %d^3 voxels, %d frames of %d^2, median of %d runs\n", n, frames, d, runs);
	const double fdk = timed(runs, [&] { recon.compute(); });
	std::printf("FDK                          %8.3f s\n", fdk);
	for (auto mode : {GeometrySelfCalibration::Sharpness3D, GeometrySelfCalibration::IsotropicTotalVariation, GeometrySelfCalibration::Residual2D})
	{
		algorithm.p_mode.setValue(mode);
		const double t = timed(runs, [&] { algorithm.evaluate(17, x.data(), nullptr); });
		std::printf("evaluation, mode %d           %8.3f s  %.3f x FDK\n", int(mode), t, t / fdk);
	}
	SharedImageSet* reconstructed = recon.reconstruction();
	auto copy = scan->clone();
	const double forward = timed(runs, [&] {
		GlCBCTProjector projector(*reconstructed, *copy);
		projector.apply(*reconstructed, *copy);
	});
	std::printf("forward projection (residual) %8.3f s  %.3f x FDK\n", forward, forward / fdk);
	// The total variation of the reconstructed volume on its own: what the TV mode adds to the
	// reconstruction (the volume is read back to the CPU once, on the first call).
	const double tv = timed(runs, [&] {
		IsotropicTV functional(*reconstructed);
		functional.eval(*reconstructed);
	});
	std::printf("total variation alone         %8.3f s  %.3f x FDK\n", tv, tv / fdk);
	Resource::removeRepository(&shaders);
	return 0;
}
