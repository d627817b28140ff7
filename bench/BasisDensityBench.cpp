// Forward projection of the two-channel basis-material density expression of a 16-bit CT volume
// (256^3 voxels of 1 mm, stored HU + 1024) into 360 float frames of 512^2 pixels of 0.8 mm (SID
// 1000, SDD 1536), next to the projection of a plain float volume of the same size by the same
// projector, in the same run: each line is the median wall time of several runs, with the ratio to
// the plain projection.
//
// The projector evaluates the expression once per voxel into a two-channel float volume and
// projects both channels in one pass (each ray set up, and each lookup found, once for both);
// "Evaluate" lines time that evaluation alone, once for the expression and once for a
// two-channel copy of the leaf (0.001 x (V, V)), which reads the volume once per channel. The
// expression's GLSL repeats the leaf's text in every clause of its two chains; when its evaluation
// costs about what the copy's does, the compiler has merged those reads into one per voxel.
//
//   bench_basis_density [runs=3] [frames=360] [volume=256] [detector=512]
#include "bench/CircularOrbit.h"
#include "bench/GlBenchContext.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "frame/CTPlugin.h"
#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/gl/Limits.h"
#include "host/gl/ImageTexture.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ImageMath.h"
#include "imagemath/PolyWrapper.h"
#include "projectors/GlCBCTProjector.h"
#include "simulation/BasisMaterialDensity.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	std::unique_ptr<SharedImageSet> projectionSet(int frames, int size, int channels)
	{
		ImageDescriptor d(PixelType::Float, size, size);
		d.channels = channels;
		d.spacing = Eigen::Vector3d(0.8 * 512.0 / size, 0.8 * 512.0 / size, 1);
		auto set = std::make_unique<SharedImageSet>();
		for (int k = 0; k < frames; ++k)
		{
			set->add(std::make_unique<TypedImage<float>>(size, size, 1, channels));
			set->get(k)->setDescriptor(d);
		}
		Utils::makeConeBeamData(*set);
		ConeBeamMetadata::get(*set)->enableModernGeometry();
		for (int k = 0; k < frames; ++k)
			Bench::placeOnCircle(*set, k, frames, d, 1000.0, 1536.0);
		return set;
	}

	/// Air around a water cylinder of radius 0.4 n with a bone rod and a lung-like ball: HU at
	/// voxel (x, y, z) of an n^3 grid.
	double phantom(int x, int y, int z, int n)
	{
		const double c = 0.5 * (n - 1), dx = x - c, dy = y - c, dz = z - c;
		const double r = std::hypot(dx, dy);
		if (r > 0.4 * n)
			return -1000;
		if (std::hypot(dx - 0.15 * n, dy) < 0.05 * n)
			return 1200;
		if (std::sqrt((dx + 0.15 * n) * (dx + 0.15 * n) + dy * dy + dz * dz) < 0.1 * n)
			return -700;
		return 40;
	}

	template <class T>
	std::unique_ptr<SharedImageSet> volumeSet(int n, double shift, const std::function<double(int, int, int)>& f)
	{
		auto image = std::make_unique<TypedImage<T>>(n, n, n);
		T* data = image->data();
#pragma omp parallel for
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
					data[(size_t(z) * n + y) * n + x] = static_cast<T>(f(x, y, z) + shift);
		ImageDescriptor d = image->descriptor();
		d.spacing = Eigen::Vector3d::Constant(1.0);
		d.shift = shift;
		auto set = std::make_unique<SharedImageSet>();
		set->add(std::move(image));
		set->get(0)->setDescriptor(d);
		return set;
	}

	double median(std::vector<double> v)
	{
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	}

	/// Median wall time of `runs` calls of f (s), after one untimed warm-up.
	double timed(int runs, const std::function<void()>& f)
	{
		f();
		std::vector<double> wall;
		for (int r = 0; r < runs; ++r)
		{
			const auto start = std::chrono::steady_clock::now();
			f();
			wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		}
		return median(wall);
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
	const int runs = arg(1, 3), frames = arg(2, 360), n = arg(3, 256), detector = arg(4, 512);
	auto context = Kestrion::Bench::createGlContext();
	if (!context)
		return 1;
	std::printf("%d^3 voxels, %d frames of %d^2 pixels, median of %d runs\n", n, frames, detector, runs);
	CTPlugin plugin;
	plugin.init();

	auto plain = volumeSet<float>(n, 0.0, [n](int x, int y, int z) { return 0.001 * (phantom(x, y, z, n) + 1000.0); });
	auto ct = volumeSet<std::int16_t>(n, 1024.0, [n](int x, int y, int z) { return phantom(x, y, z, n); });
	GL::currentTexture(*plain->get(0));
	GL::currentTexture(*ct->get(0));
	auto single = projectionSet(frames, detector, 1);
	auto pair = projectionSet(frames, detector, 2);
	for (int i = 0; i < frames; ++i)
	{
		GL::currentTexture(*single->get(i));
		GL::currentTexture(*pair->get(i));
	}
	GlCBCTProjector projector(*plain, *single);
	const auto expression = Spectral::basisMaterialDensityExpression(*ct);

	const double plainTime = timed(runs, [&] { check(projector.apply(*plain, *single) == Status::Success, "plain projection"); });
	const double basisTime = timed(runs, [&] { check(projector.apply(*expression, *ct, *pair) == Status::Success, "expression projection"); });

	// The evaluation alone, into a two-channel float volume on the GPU.
	auto evaluated = std::make_unique<SharedImageSet>(std::make_unique<TypedImage<float>>(n, n, n, 2));
	evaluated->get(0)->setMatrixToWorld(ct->get(0)->matrixToWorld());
	GL::currentTexture(*evaluated->get(0));
	const ImageMath::ConstSetLeaf leaf(ct.get(), false, ImageMath::Nearest, ImageMath::ClampToEdge);
	const auto copy = ImageMath::makePoly(0.001f * ImageMath::combineChannels(leaf, leaf));
	const double evalBasis = timed(runs, [&] {
		check(expression->eval(*evaluated), "expression evaluation");
		GL::finish();
	});
	const double evalCopy = timed(runs, [&] {
		check(copy->eval(*evaluated), "copy evaluation");
		GL::finish();
	});

	std::printf("%-34s %8.3f s  %5.2fx\n", "ProjectPlainFloat", plainTime, 1.0);
	std::printf("%-34s %8.3f s  %5.2fx\n", "ProjectBasisDensityInt16", basisTime, basisTime / plainTime);
	std::printf("%-34s %8.3f s  %5.2fx of the copy\n", "EvaluateBasisDensity", evalBasis, evalBasis / evalCopy);
	std::printf("%-34s %8.3f s  %5.2fx\n", "EvaluateTwoChannelCopy", evalCopy, 1.0);
	return 0;
}
