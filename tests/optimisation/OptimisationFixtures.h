#pragma once
// Small projection sets for the geometry-optimisation tests: a legacy circular scan and the same
// scan converted to per-frame geometry with its parametric generator selected.
#include "data/ConeBeamMetadata.h"
#include "data/ConeBeamRegistrations.h"
#include "data/ConeBeamUtils.h"
#include "geometry/GeometryGeneratorRegistrations.h"
#include "host/lib/SharedImageSet.h"
#include "tests/support/Images.h"

#include <memory>

namespace Kestrion::CT::OptimisationTest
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

	/// A legacy scan of `frames` frames of w x h float pixels of `pixel` mm over 360 degrees.
	inline std::unique_ptr<SharedImageSet> legacyScan(int frames, int w = 8, int h = 8, double pixel = 1.0)
	{
		ensureSetUp();
		ImageDescriptor d(PixelType::Float, w, h);
		d.spacing = Eigen::Vector3d(pixel, pixel, 1.0);
		auto set = TestSupport::makeSet(frames, d, 0.0, [](int, int, int, int) { return 0.0; });
		Utils::makeConeBeamData(*set);
		auto& g = ConeBeamMetadata::get(*set)->geometry();
		g.sourceDetDistance = 1000.0;
		g.sourcePatDistance = 500.0;
		g.detSizeX = w * pixel;
		g.detSizeY = h * pixel;
		g.reconSize = 0.5 * w * pixel;
		g.angleRange = 360.0;
		g.useMatrices = false;
		return set;
	}

	/// legacyScan converted to the per-frame form (a parametric generator selected).
	inline std::unique_ptr<SharedImageSet> modernScan(int frames)
	{
		auto set = legacyScan(frames);
		ConeBeamMetadata::get(*set)->syncToModernGeometry();
		return set;
	}
}
