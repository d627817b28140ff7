#pragma once
// The per-frame lists of detected beads, as bead detection and tracking pass them around; the
// record itself is the calibration algorithm's (its nested PointInfo).
#include "calibration/ConeBeamCalibrationPointInfo.h"

#include <vector>

namespace Kestrion::CT
{
	using CalibrationPointInfo = ConeBeamCalibrationPointInfo;
	/// One list of detections per frame, in frame order.
	using CalibrationPointLists = std::vector<std::vector<CalibrationPointInfo>>;
}
