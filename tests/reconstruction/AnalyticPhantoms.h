#pragma once
// Projection sets whose frames hold the exact line integrals of a phantom made of ellipsoids
// (a ball; the 3-D modified head phantom of ten ellipsoids), computed in closed form ray by ray:
// nothing here uses the projector under test. Each frame's geometry is written as an explicit
// per-frame record (source position and world-to-detector matrix), so every frame may have a
// source-to-detector distance and detector offset of its own.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "data/ConeBeamUtils.h"
#include "data/PerFrameGeometry.h"
#include "geometry/GeometryGeneratorRegistrations.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/projectors/ProjectorFixtures.h"
#include "tests/support/Images.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace Kestrion::CT::ReconstructionTest
{
	inline void ensureSetUp()
	{
		static const bool done = [] {
			registerConeBeamDataModel();
			registerGeometryGeneratorCreators();
			return true;
		}();
		(void)done;
	}

	using ProjectorTest::ShaderRepository;

	/// An ellipsoid of constant density (per mm): centre, semi-axes and rotation (columns are the
	/// directions of the axes in the world).
	struct Ellipsoid
	{
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();
		Eigen::Vector3d axes = Eigen::Vector3d::Ones();
		Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
		double density = 1.0;

		/// A point in the coordinates where the ellipsoid is the unit ball: a frame's rays all start
		/// at its source, so it is placed once per frame.
		Eigen::Vector3d unitCoordinates(const Eigen::Vector3d& p) const { return (rotation.transpose() * (p - centre)).cwiseQuotient(axes); }

		/// Length of the part of the line p + t d (d of unit length) inside the ellipsoid, given
		/// q = unitCoordinates(p).
		double chordFrom(const Eigen::Vector3d& q, const Eigen::Vector3d& d) const
		{
			const Eigen::Vector3d e = (rotation.transpose() * d).cwiseQuotient(axes);
			const double a = e.squaredNorm(), b = q.dot(e), c = q.squaredNorm() - 1.0;
			const double discriminant = b * b - a * c;
			return discriminant > 0.0 ? 2.0 * std::sqrt(discriminant) / a : 0.0;
		}
		bool contains(const Eigen::Vector3d& x) const
		{
			return (rotation.transpose() * (x - centre)).cwiseQuotient(axes).squaredNorm() <= 1.0;
		}
	};
	using Phantom = std::vector<Ellipsoid>;

	inline double density(const Phantom& phantom, const Eigen::Vector3d& x)
	{
		double v = 0.0;
		for (const auto& e : phantom)
			v += e.contains(x) ? e.density : 0.0;
		return v;
	}

	inline Phantom ball(double radius, double value = 1.0, const Eigen::Vector3d& centre = Eigen::Vector3d::Zero())
	{
		Ellipsoid e;
		e.centre = centre;
		e.axes = Eigen::Vector3d::Constant(radius);
		e.density = value;
		return {e};
	}

	/// The 3-D modified head phantom (densities raised for contrast) scaled to `halfSize` mm: the
	/// table's coordinates run from -1 to 1. Rotations are about z by phi (degrees).
	inline Phantom sheppLogan(double halfSize)
	{
		struct Row
		{
			double a, x0, y0, z0, ax, ay, az, phi;
		};
		static const Row rows[] = {
		    {1.0, 0, 0, 0, 0.69, 0.92, 0.81, 0},           {-0.8, 0, -0.0184, 0, 0.6624, 0.874, 0.78, 0},
		    {-0.2, 0.22, 0, 0, 0.11, 0.31, 0.22, -18},     {-0.2, -0.22, 0, 0, 0.16, 0.41, 0.28, 18},
		    {0.1, 0, 0.35, -0.15, 0.21, 0.25, 0.41, 0},    {0.1, 0, 0.1, 0.25, 0.046, 0.046, 0.05, 0},
		    {0.1, 0, -0.1, 0.25, 0.046, 0.046, 0.05, 0},   {0.1, -0.08, -0.605, 0, 0.046, 0.023, 0.05, 0},
		    {0.1, 0, -0.606, 0, 0.023, 0.023, 0.02, 0},    {0.1, 0.06, -0.605, 0, 0.023, 0.046, 0.02, 0},
		};
		Phantom p;
		for (const auto& r : rows)
		{
			Ellipsoid e;
			e.centre = Eigen::Vector3d(r.x0, r.y0, r.z0) * halfSize;
			e.axes = Eigen::Vector3d(r.ax, r.ay, r.az) * halfSize;
			e.rotation = Eigen::AngleAxisd(r.phi * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
			e.density = r.a;
			p.push_back(e);
		}
		return p;
	}

	/// A circular orbit about the world z axis; per-frame distance and detector offset optional.
	struct Orbit
	{
		double sid = 500.0;
		double sdd = 1000.0;
		int frames = 90;
		int width = 96;
		int height = 96;
		double pixel = 1.0;
		double angleRange = 360.0; ///< degrees covered by the frames; frame k at k / frames of a full turn when 360
		/// Source-to-detector distance of frame k (the source stays on the circle).
		std::function<double(int)> sddOf;
		/// Detector offset of frame k along its rows and columns (mm): where the detector's centre
		/// lies relative to the foot of the source's perpendicular.
		std::function<Eigen::Vector2d(int)> offsetOf;

		double angle(int k) const
		{
			const double step = angleRange >= 360.0 ? angleRange / frames : angleRange / std::max(frames - 1, 1);
			return k * step * M_PI / 180.0;
		}
		double distance(int k) const { return sddOf ? sddOf(k) : sdd; }
		Eigen::Vector2d offset(int k) const { return offsetOf ? offsetOf(k) : Eigen::Vector2d::Zero(); }

		/// World to detector space (origin at the frame's centre, x along the rows, y down the
		/// columns, z from the source towards the detector) of frame k.
		Eigen::Matrix4d worldToDetector(int k) const
		{
			const double a = angle(k), d = distance(k);
			const Eigen::Vector3d x(std::cos(a), std::sin(a), 0), y(0, 0, -1), z(-std::sin(a), std::cos(a), 0);
			const Eigen::Vector3d centre = z * (d - sid) + x * offset(k).x() + y * offset(k).y();
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m.block<1, 3>(0, 0) = x.transpose();
			m.block<1, 3>(1, 0) = y.transpose();
			m.block<1, 3>(2, 0) = z.transpose();
			m.block<3, 1>(0, 3) = -m.block<3, 3>(0, 0) * centre;
			return m;
		}
		Eigen::Vector3d sourceInDetector(int k) const { return Eigen::Vector3d(-offset(k).x(), -offset(k).y(), -distance(k)); }
	};

	/// A projection set of the orbit whose frames hold the phantom's line integrals (density times
	/// mm) along the rays through the pixel centres.
	inline std::unique_ptr<SharedImageSet> projections(const Orbit& o, const Phantom& phantom)
	{
		ensureSetUp();
		ImageDescriptor d(PixelType::Float, o.width, o.height);
		d.spacing = Eigen::Vector3d(o.pixel, o.pixel, 1);
		auto set = TestSupport::makeSet(o.frames, d, 0.0, [](int, int, int, int) { return 0.0; });
		Utils::makeConeBeamData(*set);
		ConeBeamMetadata::get(*set)->enableModernGeometry();
		for (int k = 0; k < o.frames; ++k)
		{
			const Eigen::Matrix4d w2d = o.worldToDetector(k);
			const GeometryUtils::FullGeometryRepresentation record(o.sourceInDetector(k), w2d, Eigen::Vector2i(k, o.frames), ImageDescriptorWorld(d));
			GeometryUtils::applyFullGeometryRepresentation(*set, record, k);
			const Eigen::Matrix4d d2w = w2d.inverse();
			const Eigen::Vector3d source = (d2w * o.sourceInDetector(k).homogeneous()).head<3>();
			auto& image = *TypedImage<float>::cast(set->mem(k));
			std::vector<Eigen::Vector3d> origins;
			for (const auto& e : phantom)
				origins.push_back(e.unitCoordinates(source));
#pragma omp parallel for
			for (int y = 0; y < o.height; ++y)
				for (int x = 0; x < o.width; ++x)
				{
					const Eigen::Vector3d pixel((x + 0.5 - 0.5 * o.width) * o.pixel, (y + 0.5 - 0.5 * o.height) * o.pixel, 0.0);
					const Eigen::Vector3d direction = ((d2w * pixel.homogeneous()).head<3>() - source).normalized();
					double sum = 0.0;
					for (size_t j = 0; j < phantom.size(); ++j)
						sum += phantom[j].density * phantom[j].chordFrom(origins[j], direction);
					image.at(x, y) = static_cast<float>(sum);
				}
			set->get(k)->setDirtyMem();
		}
		return set;
	}

	/// A float volume of n^3 voxels of `spacing` mm centred on the world origin, filled with `value`.
	inline std::unique_ptr<SharedImageSet> volume(int n, double spacing, double value = 0.0)
	{
		ensureSetUp();
		ImageDescriptor d(PixelType::Float, n, n, n);
		d.spacing = Eigen::Vector3d::Constant(spacing);
		auto set = TestSupport::makeSet(1, d, 0.0, [value](int, int, int, int) { return value; });
		set->setModality(Data::Modality::CT);
		return set;
	}

	/// World position (mm) of the centre of voxel (x, y, z) of a volume made by volume().
	inline Eigen::Vector3d voxelCentre(const ImageDescriptor& d, int x, int y, int z)
	{
		return (Eigen::Vector3d(x, y, z) + Eigen::Vector3d::Constant(0.5) - 0.5 * Eigen::Vector3d(d.width, d.height, d.slices)).cwiseProduct(d.spacing);
	}
}
