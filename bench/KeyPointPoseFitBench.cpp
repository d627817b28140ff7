// The pose fit of the key-point initialisation on two shots at right angles (legacy geometry,
// 1200 mm source to detector, 700 mm source to centre, 256 x 256 pixels of 0.5 mm), with n volume
// points annotated on both shots as a known pose shows them, the fit starting from the identity
// 12 to 15 degrees and 10 to 15 mm away. Timed is the whole fit for n = 100, 1000 and 10000
// points per shot; the complexity line shows the cost growing linearly in the points. Counters:
// the points per shot, the fit's iterations and the largest error of the pose found.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "geometry/PointProjection.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"
#include "registration/KeyPointPoseFit.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace
{
	using namespace Kestrion;
	using namespace Kestrion::CT;

	std::unique_ptr<SharedImageSet> biplanarShots()
	{
		auto set = Utils::makeConeBeamData();
		for (int j = 0; j < 2; ++j)
		{
			ImageDescriptor d(PixelType::Float, 256, 256);
			d.spacing = Eigen::Vector3d(0.5, 0.5, 1.0);
			set->add(std::make_shared<SharedImage>(d));
		}
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
		g.useMatrices = false;
		g.sourceDetDistance = 1200.0;
		g.sourcePatDistance = 700.0;
		g.detSizeX = g.detSizeY = 128.0;
		g.angleRange = 180.0;
		return set;
	}

	const Eigen::Vector3d kTranslation(10.0, -12.0, 15.0);
	const Eigen::Vector3d kAngles(12.0, -15.0, 14.0);

	/// n points in a 60 mm cube about the centre, each annotated on both shots.
	std::vector<KeyPointCorrespondence> annotated(SharedImageSet& shots, int n)
	{
		std::mt19937 random(7);
		std::uniform_real_distribution<double> coordinate(-30.0, 30.0);
		const Eigen::Matrix4d truth = Pose::eulerToMat(kTranslation, kAngles);
		std::vector<Eigen::Vector3d> volume, posed;
		for (int k = 0; k < n; ++k)
		{
			volume.emplace_back(coordinate(random), coordinate(random), coordinate(random));
			posed.push_back((truth * volume.back().homogeneous()).head<3>());
		}
		std::vector<KeyPointCorrespondence> correspondences;
		for (int j = 0; j < 2; ++j)
		{
			const std::vector<Eigen::Vector2d> seen = Utils::project(shots, j, posed, ImageMath::ImageCoordinates);
			for (int k = 0; k < n; ++k)
				correspondences.push_back({volume[size_t(k)], seen[size_t(k)], j});
		}
		return correspondences;
	}

	void fitPose(benchmark::State& state)
	{
		const int n = int(state.range(0));
		auto shots = biplanarShots();
		const auto correspondences = annotated(*shots, n);
		KeyPointPoseFit fit;
		for (auto _ : state)
		{
			fit = fitKeyPointPose(*shots, correspondences);
			benchmark::DoNotOptimize(fit.parameters.data());
		}
		Eigen::VectorXd truth(6);
		truth << kTranslation, kAngles;
		state.counters["points_per_shot"] = n;
		state.counters["status"] = fit.status;
		state.counters["parameter_error"] = (fit.parameters - truth).cwiseAbs().maxCoeff();
		state.SetComplexityN(n);
	}
	BENCHMARK(fitPose)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

BENCHMARK_MAIN();
