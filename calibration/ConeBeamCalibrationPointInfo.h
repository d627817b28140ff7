#pragma once
// One bead detected in one projection of the calibration sequence.
#include <cstdint>

namespace Kestrion::CT
{
	struct ConeBeamCalibrationPointInfo
	{
		double x = 0.0;    ///< column position in pixels
		double y = 0.0;    ///< row position in pixels
		double size = 0.0; ///< radius of the detected bead in pixels
		/// Track the point belongs to: numbered by detection, renumbered by tracking; after tracking
		/// and sorting, the index of the phantom bead it shows.
		std::int32_t track = 0;
	};
}
