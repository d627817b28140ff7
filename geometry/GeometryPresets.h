#pragma once
// Fixed device geometries written into a legacy cone-beam geometry: a C-arm with two detector
// sizes and the biplanar EOS system (two orthogonal fan-beam views, each with its own detector
// width). Distances in mm, angles in degrees.
#include "data/ConeBeamGeometry.h"

namespace Kestrion::CT
{
	/// Assigns the five trajectory parameters; nothing else changes.
	void setGeometryGlobalParam(ConeBeamGeometry& geometry, const double& sourceDetDistance, const double& sourcePatDistance, const double& angleStart,
		const double& angleRange, const double& angleTilt);
	/// Assigns the six detector parameters; nothing else changes.
	void setGeometryDetectorParam(ConeBeamGeometry& geometry, const double& detSizeX, const double& detSizeY, const double& detOffsetX, const double& detRotation,
		const double& detShearX, const double& detShearY);

	namespace GeometryPresets::CArm
	{
		/// SDD 870, SPD 670, a 165 degree short scan starting at 180 degrees, a square detector of
		/// 300 mm (large) or 200 mm. Applying it again gives the same geometry.
		void setGeometry(ConeBeamGeometry& geometry, bool largeDetector);
	}

	namespace GeometryPresets::EOS
	{
		/// Two fan-beam views at 0 and -90 degrees with stored projection matrices for their own
		/// detector widths; `rows` detector rows of 0.18 mm.
		void setGeometry(ConeBeamGeometry& geometry, int rows);
	}

	namespace SpecificProjectionGeometries::EOS
	{
		/// The standard EOS geometry: both views parametric, `rows` rows of `pixelSize` mm.
		ConeBeamGeometry standardGeometry(int rows, double pixelSize);
	}
}
