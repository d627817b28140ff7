#pragma once
// One detected bead in one projection of a calibration sequence, and the per-frame lists of them.
// The calibration algorithm knows the record as its nested PointInfo.
#include <cstdint>
#include <vector>

namespace Kestrion::CT
{
	struct CalibrationPointInfo
	{
		double x = 0.0;    ///< column position in pixels (pixel centres on integers)
		double y = 0.0;    ///< row position in pixels
		double size = 0.0; ///< radius of the detected bead in pixels
		/// The track (bead) the detection belongs to: numbered by detection, renumbered by tracking,
		/// and after tracking and sorting the index of the phantom bead it is matched to.
		std::int32_t track = 0;
	};

	/// One list of detections per frame, in frame order.
	using CalibrationPointLists = std::vector<std::vector<CalibrationPointInfo>>;
}
