// Throughput of the GPU cone-beam projector on the reconstruction benchmark's problem (a 256^3
// volume of 1 mm, 360 float frames of 512^2 pixels of 0.8 mm, SID 1000, SDD 1536): forward
// projection, backprojection of image data, backprojection of a constant (the normalisation of
// the FDK), both backprojections in the same passes (as the FDK makes them), a forward projection
// and a backprojection of ten frames selected out of the set (as the iterative solvers call the
// projector), and a plain OpenMP voxel-driven backprojector of
// the same discretisation on the CPU as the reference figure. Each line is the median of several
// runs, in G voxel updates per second (voxels times frames over the wall time), with the median
// processor time of the whole process beside it and the threads that kept busy on average (fewer
// than LP_NUM_THREADS when other processes share the cores); the forward projection also gives
// its ray samples per second.
//
//   bench_projector [runs=3] [frames=360] [volume=256] [detector=512] [only=NAME-SUBSTRING]
#include "bench/CircularOrbit.h"
#include "bench/GlBenchContext.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "frame/CTPlugin.h"
#include "host/core/Log.h"
#include "host/gl/Context.h"
#include "host/gl/ImageTexture.h"
#include "host/lib/MemImage.h"
#include "host/lib/Selection.h"
#include "host/lib/SharedImageSet.h"
#include "imagemath/ImageMath.h"
#include "imagemath/PolyWrapper.h"
#include "projectors/GlCBCTProjector.h"

#include <Eigen/LU>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

using namespace Kestrion;
using namespace Kestrion::CT;

namespace
{
	std::unique_ptr<SharedImageSet> projectionSet(int frames, int size, double pixel, double sid, double sdd)
	{
		ImageDescriptor d(PixelType::Float, size, size);
		d.spacing = Eigen::Vector3d(pixel, pixel, 1);
		auto set = std::make_unique<SharedImageSet>();
		for (int k = 0; k < frames; ++k)
		{
			auto image = std::make_unique<TypedImage<float>>(size, size);
			float* data = image->data();
			for (int i = 0; i < size * size; ++i)
				data[i] = static_cast<float>((i * 7919 + k * 104729) % 1000) * 0.001f;
			set->add(std::move(image));
			set->get(k)->setDescriptor(d);
		}
		Utils::makeConeBeamData(*set);
		ConeBeamMetadata::get(*set)->enableModernGeometry();
		for (int k = 0; k < frames; ++k)
			Bench::placeOnCircle(*set, k, frames, d, sid, sdd);
		return set;
	}

	std::unique_ptr<SharedImageSet> volumeSet(int n)
	{
		ImageDescriptor d(PixelType::Float, n, n, n);
		d.spacing = Eigen::Vector3d::Constant(1.0);
		auto set = std::make_unique<SharedImageSet>();
		auto image = std::make_unique<TypedImage<float>>(n, n, n);
		std::fill(image->data(), image->data() + size_t(n) * n * n, 0.01f);
		set->add(std::move(image));
		set->get(0)->setDescriptor(d);
		return set;
	}

	/// The backprojection of the projector's flat-detector discretisation, voxel-driven, float,
	/// parallel over slices.
	void cpuBackproject(const SharedImageSet& projections, const SharedImage& volume, float* out)
	{
		const auto& d = volume.descriptor();
		const int nx = d.width, ny = d.height, nz = d.slices;
		const auto& pd = projections.get(0)->descriptor();
		const int pw = pd.width, ph = pd.height;
		struct Frame
		{
			float r0[4], r1[4], r3[4], source[3], scale;
			const float* data;
		};
		std::vector<Frame> frames;
		for (int i = 0; i < projections.size(); ++i)
		{
			const Eigen::Matrix4d M = GeometryUtils::matrixGlToImageTopLeft(projections, i) * volume.matrixToWorld();
			Eigen::Matrix3d A;
			A << M.row(0).head<3>(), M.row(1).head<3>(), M.row(3).head<3>();
			const Eigen::Vector3d s = -A.inverse() * Eigen::Vector3d(M(0, 3), M(1, 3), M(3, 3));
			Frame f;
			for (int c = 0; c < 4; ++c)
			{
				f.r0[c] = float(M(0, c));
				f.r1[c] = float(M(1, c));
				f.r3[c] = float(M(3, c));
			}
			for (int c = 0; c < 3; ++c)
				f.source[c] = float(s[c]);
			f.scale = float(d.spacing.prod() * 0.25 * pw * ph * std::abs(A.determinant()));
			f.data = TypedImage<float>::cast(const_cast<SharedImageSet&>(projections).mem(i))->data();
			frames.push_back(f);
		}
		const Eigen::Vector3d extent = d.extent();
#pragma omp parallel for schedule(dynamic)
		for (int z = 0; z < nz; ++z)
			for (int y = 0; y < ny; ++y)
			{
				float* row = out + (size_t(z) * ny + y) * nx;
				const float Y = float((y + 0.5) * d.spacing.y() - 0.5 * extent.y());
				const float Z = float((z + 0.5) * d.spacing.z() - 0.5 * extent.z());
				for (const Frame& f : frames)
				{
					const float by0 = f.r0[1] * Y + f.r0[2] * Z + f.r0[3], by1 = f.r1[1] * Y + f.r1[2] * Z + f.r1[3], by3 = f.r3[1] * Y + f.r3[2] * Z + f.r3[3];
					const float dy = Y - f.source[1], dz = Z - f.source[2];
					for (int x = 0; x < nx; ++x)
					{
						const float X = float((x + 0.5) * d.spacing.x() - 0.5 * extent.x());
						const float w = f.r3[0] * X + by3;
						if (w <= 0.f)
							continue;
						const float u = (0.5f * (f.r0[0] * X + by0) / w + 0.5f) * pw - 0.5f;
						const float v = (0.5f * (f.r1[0] * X + by1) / w + 0.5f) * ph - 0.5f;
						const float fu = std::floor(u), fv = std::floor(v);
						const int iu = int(fu), iv = int(fv);
						const float au = u - fu, av = v - fv;
						float value = 0.f;
						for (int j = 0; j < 2; ++j)
							for (int i = 0; i < 2; ++i)
							{
								const int pu = iu + i, pv = iv + j;
								if (pu >= 0 && pv >= 0 && pu < pw && pv < ph)
									value += (i ? au : 1 - au) * (j ? av : 1 - av) * f.data[size_t(pv) * pw + pu];
							}
						const float dx = X - f.source[0];
						row[x] += f.scale * std::sqrt(dx * dx + dy * dy + dz * dz) / (w * w * w) * value;
					}
				}
			}
	}

	/// Number of plane samples of the forward pass over all rays: per ray, the voxel-centre
	/// planes of its dominant axis where the other two coordinates lie within (-1, n).
	double forwardSamples(const SharedImageSet& projections, const SharedImage& volume)
	{
		const auto& d = volume.descriptor();
		const Eigen::Vector3d size(d.width, d.height, d.slices), extent = d.extent();
		double total = 0;
		for (int i = 0; i < projections.size(); ++i)
		{
			const auto& pd = projections.get(i)->descriptor();
			const Eigen::Matrix4d inverse = (GeometryUtils::matrixGlToImageTopLeft(projections, i) * volume.matrixToWorld()).inverse();
#pragma omp parallel for reduction(+ : total)
			for (int y = 0; y < pd.height; ++y)
				for (int x = 0; x < pd.width; ++x)
				{
					const Eigen::Vector2d ndc(2.0 * (x + 0.5) / pd.width - 1.0, 2.0 * (y + 0.5) / pd.height - 1.0);
					const Eigen::Vector4d n = inverse * Eigen::Vector4d(ndc.x(), ndc.y(), -1, 1), f = inverse * Eigen::Vector4d(ndc.x(), ndc.y(), 1, 1);
					const Eigen::Vector3d p0 = n.head<3>() / n.w(), p1 = f.head<3>() / f.w();
					const Eigen::Vector3d q0 = (p0 + 0.5 * extent).cwiseQuotient(d.spacing) - Eigen::Vector3d::Constant(0.5);
					const Eigen::Vector3d dq = (p1 - p0).cwiseQuotient(d.spacing);
					int a = 0;
					dq.cwiseAbs().maxCoeff(&a);
					double lo = 0, hi = size[a] - 1;
					for (int axis = 0; axis < 3; ++axis)
					{
						if (axis == a)
							continue;
						if (std::abs(dq[axis]) < 1e-12)
						{
							if (q0[axis] <= -1 || q0[axis] >= size[axis])
								hi = -1;
							continue;
						}
						const double s0 = (-1 - q0[axis]) / dq[axis], s1 = (size[axis] - q0[axis]) / dq[axis];
						const double k0 = q0[a] + std::min(s0, s1) * dq[a], k1 = q0[a] + std::max(s0, s1) * dq[a];
						lo = std::max(lo, std::min(k0, k1));
						hi = std::min(hi, std::max(k0, k1));
					}
					total += std::max(0.0, std::floor(hi) - std::ceil(lo) + 1);
				}
		}
		return total;
	}

	double median(std::vector<double> v)
	{
		std::sort(v.begin(), v.end());
		return v[v.size() / 2];
	}

	/// Processor time of the whole process, all threads (s).
	double processorSeconds()
	{
		rusage usage{};
		getrusage(RUSAGE_SELF, &usage);
		return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
	}

	/// Medians of the wall time and of the processor time of `runs` calls of `f` (s), after one
	/// untimed warm-up. On a shared machine the processor time shows the work when the wall time
	/// also shows the other users.
	struct Timing
	{
		double wall = 0, processor = 0;
	};
	Timing timed(int runs, const std::function<void()>& f)
	{
		f();
		std::vector<double> wall, processor;
		for (int r = 0; r < runs; ++r)
		{
			const auto start = std::chrono::steady_clock::now();
			const double cpuStart = processorSeconds();
			f();
			processor.push_back(processorSeconds() - cpuStart);
			wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		}
		return {median(wall), median(processor)};
	}
}

int main(int argc, char** argv)
{
	// A failing pass says why.
	Log::addStderrSink(Log::Warning);
	auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
	const int runs = arg(1, 3), frames = arg(2, 360), n = arg(3, 256), detector = arg(4, 512);
	auto context = Kestrion::Bench::createGlContext();
	if (!context)
		return 1;
	CTPlugin plugin;
	plugin.init();

	auto projections = projectionSet(frames, detector, 0.8 * 512.0 / detector, 1000.0, 1536.0);
	auto volume = volumeSet(n);
	auto back = volumeSet(n);
	const double updates = double(n) * n * n * frames;
	const std::string only = argc > 5 ? argv[5] : "";
	auto selected = [&](const char* name) { return std::string(name).find(only) != std::string::npos; };
	auto report = [&](const char* name, Timing t, double count = 0) {
		std::printf("%-22s %8.3f s  %7.3f G updates/s  (processor %8.3f s, %4.1f threads busy)\n", name, t.wall, (count > 0 ? count : updates) / t.wall * 1e-9,
		            t.processor, t.processor / t.wall);
		std::fflush(stdout);
	};

	GlCBCTProjector projector(*volume, *projections);
	for (int i = 0; i < frames; ++i)
		GL::currentTexture(*projections->get(i));
	GL::currentTexture(*volume->get(0));
	auto check = [](Status s) {
		if (s != Status::Success)
		{
			std::fprintf(stderr, "projector failed\n");
			std::exit(1);
		}
	};
	if (selected("GpuForward"))
	{
		const Timing t = timed(runs, [&] { check(projector.apply(*volume, *projections)); });
		report("GpuForward", t);
		const double samples = forwardSamples(*projections, *volume->get(0));
		std::printf("%-22s %8.3g ray samples  %7.3f G samples/s\n", "", samples, samples / t.wall * 1e-9);
	}
	if (selected("GpuBackward"))
		report("GpuBackward", timed(runs, [&] { check(projector.applyAdjoint(*projections, *back)); }));
	if (selected("GpuBackwardConstant"))
		report("GpuBackwardConstant", timed(runs, [&] { check(projector.applyAdjoint(ImageMath::Scalar<double>(1.0), *projections, *back)); }));
	if (selected("GpuBackwardAndConstant"))
	{
		// Both of the above in the same passes, as the FDK adds its normalisation: against their sum.
		auto sums = volume->clone();
		report("GpuBackwardAndConstant", timed(runs, [&] {
			       check(projector.applyAdjointAndConstant(ImageMath::ConstSetLeaf(*projections), *projections, *back, *sums));
		       }));
	}
	if (selected("Subset"))
	{
		// One subset of ten frames, as the iterative solvers and the subset FDK call the
		// projector: the cost should follow those frames, not the whole set. The subset input is
		// an expression (evaluated per call), the backprojection adds into the volume through an
		// update, as there.
		std::vector<int> subset;
		for (int i = 0; i < std::min(frames, 10); ++i)
			subset.push_back(i * (frames / std::min(frames, 10)));
		projections->setSelection(Selection(subset));
		const double subsetUpdates = double(n) * n * n * double(subset.size());
		report("GpuForwardSubset", timed(runs, [&] { check(projector.apply(*volume, *projections)); }), subsetUpdates);
		const auto accumulate = ImageMath::makePoly(ImageMath::ConstSetLeaf(*back) + ImageMath::Variable(1));
		report("GpuBackwardSubset", timed(runs, [&] {
			       check(projector.applyAdjoint(2.0f * ImageMath::ConstSetLeaf(*projections), *projections, *back, accumulate.get()));
		       }),
		       subsetUpdates);
		projections->setSelection(Selection());
	}
	if (!selected("CpuBackward"))
		return 0;
	for (int i = 0; i < frames; ++i)
		projections->mem(i);
	std::vector<float> cpu(size_t(n) * n * n);
	report("CpuBackward", timed(runs, [&] {
		std::fill(cpu.begin(), cpu.end(), 0.f);
		cpuBackproject(*projections, *volume->get(0), cpu.data());
	}));
	return 0;
}
