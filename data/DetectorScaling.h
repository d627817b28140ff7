#pragma once
// The detector width and source-to-detector distance that a legacy OpenGL frame matrix implies,
// rescaled to the nominal size of the legacy geometry.
#include "data/ConeBeamGeometry.h"

#include <Eigen/Core>

#include <utility>

namespace Kestrion::CT::Utils
{
	/// (detector width, source-to-detector distance) in mm. Measured on the far plane of P (the
	/// detector of a legacy frame matrix), then scaled so that the width becomes "detSizeX" (when
	/// positive and not in fan-beam mode), else so that the distance becomes "sourceDetDistance"
	/// (when positive), else returned as measured. A singular P gives values that are not finite.
	std::pair<double, double> getDetectorScaling(Eigen::Matrix4d P, const ConeBeamGeometry& geometry);
}
