// Writes the projection set of the reconstruction benchmark as a data file: the exact line
// integrals of the modified head phantom (ellipsoids in closed form) on a full circle of
// equidistant views, with explicit per-frame geometry.
//
//   fdk_bench_data OUTPUT [frames width height pixel sid sdd]
//   fdk_bench_data --reference VOLUME [voxels]
// Defaults: 360 frames of 512 x 512 float pixels of 0.8 mm, SID 1000 mm, SDD 1536 mm; the
// phantom fills a 256 mm cube, and "reconSize" is 256 mm. With --reference the phantom itself is
// written instead, as a float volume of voxels^3 (default 256) spanning that cube, each voxel the
// mean of 4^3 point samples of the densities: what a reconstruction of the projections is compared
// with ("kestrion compare --region cylinder").
#include "bench/CircularOrbit.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "frame/CTPlugin.h"
#include "host/lib/KestrionFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "simulation/SheppLogan.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Kestrion;

namespace
{
	struct Ellipsoid
	{
		Eigen::Vector3d centre, axes;
		Eigen::Matrix3d rotation;
		double density;
	};

	/// The phantom's records (normalised units, -1..1 across `halfSize` mm), attenuation 0.02 / mm
	/// for the outer ellipsoid's value 1.
	std::vector<Ellipsoid> phantom(double halfSize)
	{
		std::vector<Ellipsoid> list;
		const double* r = CT::SheppLogan::m_ellipses;
		for (int i = 0; i < 10; ++i, r += CT::SheppLogan::recordSize)
		{
			Ellipsoid e;
			e.density = 0.02 * r[0];
			e.axes = Eigen::Vector3d(r[1], r[2], r[3]) * halfSize;
			e.centre = Eigen::Vector3d(r[4], r[5], r[6]) * halfSize;
			const double d = M_PI / 180.0;
			e.rotation = (Eigen::AngleAxisd(r[7] * d, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(r[8] * d, Eigen::Vector3d::UnitX()) *
			              Eigen::AngleAxisd(r[9] * d, Eigen::Vector3d::UnitZ()))
			                 .toRotationMatrix();
			list.push_back(e);
		}
		return list;
	}

	double lineIntegral(const std::vector<Ellipsoid>& list, const Eigen::Vector3d& p, const Eigen::Vector3d& d)
	{
		double sum = 0.0;
		for (const auto& e : list)
		{
			const Eigen::Vector3d q = (e.rotation.transpose() * (p - e.centre)).cwiseQuotient(e.axes);
			const Eigen::Vector3d v = (e.rotation.transpose() * d).cwiseQuotient(e.axes);
			const double a = v.squaredNorm(), b = q.dot(v), c = q.squaredNorm() - 1.0, disc = b * b - a * c;
			if (disc > 0.0)
				sum += e.density * 2.0 * std::sqrt(disc) / a;
		}
		return sum;
	}
}

namespace
{
	double density(const std::vector<Ellipsoid>& list, const Eigen::Vector3d& p)
	{
		double sum = 0.0;
		for (const auto& e : list)
			if ((e.rotation.transpose() * (p - e.centre)).cwiseQuotient(e.axes).squaredNorm() <= 1.0)
				sum += e.density;
		return sum;
	}

	int writeReference(const std::string& path, int n)
	{
		if (n < 1)
		{
			std::fprintf(stderr, "the reference needs at least one voxel a side\n");
			return 2;
		}
		const auto list = phantom(128.0);
		const double spacing = 256.0 / n;
		ImageDescriptor d(PixelType::Float, n, n, n);
		d.spacing = Eigen::Vector3d::Constant(spacing);
		auto image = std::make_unique<TypedImage<float>>(d);
		constexpr int k = 4;
#pragma omp parallel for schedule(dynamic)
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					double sum = 0.0;
					for (int c = 0; c < k * k * k; ++c)
					{
						const Eigen::Vector3d sub(c % k, (c / k) % k, c / (k * k));
						const Eigen::Vector3d p = (Eigen::Vector3d(x, y, z) + (sub + Eigen::Vector3d::Constant(0.5)) / k - Eigen::Vector3d::Constant(0.5 * n)) * spacing;
						sum += density(list, p);
					}
					image->at(x, y, z) = float(sum / (k * k * k));
				}
		SharedImageSet set(std::move(image));
		set.setModality(Data::Modality::CT);
		std::string error;
		if (!KestrionFile::save(path, {&set}, nullptr, &error))
		{
			std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
			return 1;
		}
		return 0;
	}
}

int main(int argc, char** argv)
{
	if (argc >= 3 && std::string(argv[1]) == "--reference")
		return writeReference(argv[2], argc > 3 ? std::atoi(argv[3]) : 256);
	if (argc < 2)
	{
		std::fprintf(stderr, "usage: %s OUTPUT [frames width height pixel sid sdd]\n", argv[0]);
		return 2;
	}
	auto arg = [&](int i, double fallback) { return argc > i ? std::atof(argv[i]) : fallback; };
	const int frames = int(arg(2, 360)), width = int(arg(3, 512)), height = int(arg(4, 512));
	const double pixel = arg(5, 0.8), sid = arg(6, 1000.0), sdd = arg(7, 1536.0);

	CT::CTPlugin plugin;
	plugin.init();
	const auto list = phantom(128.0);

	ImageDescriptor d(PixelType::Float, width, height);
	d.spacing = Eigen::Vector3d(pixel, pixel, 1);
	auto set = std::make_unique<SharedImageSet>();
	for (int k = 0; k < frames; ++k)
		set->add(std::make_unique<TypedImage<float>>(width, height));
	for (int k = 0; k < frames; ++k)
		set->get(k)->setDescriptor(d);
	CT::Utils::makeConeBeamData(*set);
	auto* metadata = CT::ConeBeamMetadata::get(*set);
	metadata->enableModernGeometry();
	metadata->p_reconSize.setValue(256.0);
	for (int k = 0; k < frames; ++k)
	{
		const Eigen::Matrix4d w2d = Bench::placeOnCircle(*set, k, frames, d, sid, sdd);
		const Eigen::Vector3d sourceInDetector(0, 0, -sdd);
		const Eigen::Matrix4d d2w = w2d.inverse();
		const Eigen::Vector3d source = (d2w * sourceInDetector.homogeneous()).head<3>();
		auto& image = *TypedImage<float>::cast(set->mem(k));
#pragma omp parallel for schedule(dynamic)
		for (int v = 0; v < height; ++v)
			for (int u = 0; u < width; ++u)
			{
				const Eigen::Vector3d p((u + 0.5 - 0.5 * width) * pixel, (v + 0.5 - 0.5 * height) * pixel, 0.0);
				image.at(u, v) = float(lineIntegral(list, source, ((d2w * p.homogeneous()).head<3>() - source).normalized()));
			}
		set->get(k)->setDirtyMem();
	}
	std::string error;
	if (!KestrionFile::save(argv[1], {set.get()}, nullptr, &error))
	{
		std::fprintf(stderr, "cannot write %s: %s\n", argv[1], error.c_str());
		return 1;
	}
	return 0;
}
