#pragma once
// Projection sets and legacy geometries shared by the cone-beam data-model tests.
#include "data/ConeBeamGeometry.h"
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "data/ConeBeamUtils.h"
#include "geometry/GeometryGeneratorRegistrations.h"
#include "geometry/ParametricGeometryGenerator.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/Images.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <memory>
#include <random>
#include <vector>

namespace Kestrion::CT::TestSets
{
	/// Registers the data model and the generators it creates, once per test program.
	inline void ensureRegistered()
	{
		static const bool done = [] {
			registerConeBeamDataModel();
			registerGeometryGeneratorCreators();
			return true;
		}();
		(void)done;
	}

	/// A projection set of `frames` frames of 60 x 40 pixels of 5 mm: a 300 x 200 mm detector.
	inline std::unique_ptr<SharedImageSet> projectionSet(int frames)
	{
		ensureRegistered();
		ImageDescriptor d(PixelType::Float, 60, 40);
		d.spacing = Eigen::Vector3d(5, 5, 1);
		auto set = TestSupport::makeSet(frames, d, 1.0, [](int x, int y, int, int) { return 0.25 * x + y; });
		Utils::makeConeBeamData(*set);
		return set;
	}

	/// The circular C-arm of the worked example: SDD 1000, SPD 600, 300 x 200 mm detector.
	inline ConeBeamGeometry circularGeometry(double angleRange = 200.0)
	{
		ConeBeamGeometry g;
		g.sourceDetDistance = 1000;
		g.sourcePatDistance = 600;
		g.detSizeX = 300;
		g.detSizeY = 200;
		g.angleRange = angleRange;
		g.useMatrices = false;
		return g;
	}

	/// A projection set in the per-frame representation.
	inline std::unique_ptr<SharedImageSet> perFrameSet(int frames)
	{
		auto set = projectionSet(frames);
		ConeBeamMetadata::get(*set)->enableModernGeometry();
		return set;
	}

	/// A per-frame set following a parametric circular trajectory (SDD 1000, SPD 600), so that
	/// every frame has a geometry of its own.
	inline std::unique_ptr<SharedImageSet> trajectorySet(int frames, double angleRange = 150.0)
	{
		auto set = perFrameSet(frames);
		auto g = std::make_unique<ParametricGeometryGenerator>();
		g->p_sourceDetDistance.setValue(1000.0);
		g->p_sourcePatDistance.setValue(600.0);
		g->p_angleRange.setValue(angleRange);
		g->p_detShear.setValue(Eigen::Vector2d(3, -2));
		ConeBeamMetadata::get(*set)->addGenerator(std::move(g), true);
		return set;
	}

	/// Random world points inside the reconstruction region.
	inline std::vector<Eigen::Vector3d> worldPoints(int count, unsigned seed = 3)
	{
		std::mt19937 rng(seed);
		std::uniform_real_distribution<double> u(-80.0, 80.0);
		std::vector<Eigen::Vector3d> points;
		for (int k = 0; k < count; ++k)
			points.emplace_back(u(rng), u(rng), u(rng));
		return points;
	}

	/// Normalised device coordinates (x, y) of a world point under an OpenGL world-to-clip matrix.
	inline Eigen::Vector2d ndc(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
	{
		const Eigen::Vector4d c = m * p.homogeneous();
		return c.head<2>() / c.w();
	}

	/// Largest distance between the images of the points under two matrices, relative to the image size.
	inline double maxImageDistance(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, const std::vector<Eigen::Vector3d>& points)
	{
		double worst = 0.0;
		for (const auto& p : points)
			worst = std::max(worst, (ndc(a, p) - ndc(b, p)).norm());
		return worst;
	}
}
