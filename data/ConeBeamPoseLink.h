#pragma once
// The pose-link handler of cone-beam sets: the pose of a set is frame 0's world-to-detector
// matrix, and setting it moves the whole acquisition rigidly (every frame's matrix D becomes
// D inverse(D0) M). It applies only to sets in the per-frame representation whose every frame
// carries "CT.Detector"; a singular frame-0 matrix is refused.
#include "host/lib/LinkPose.h"

namespace Kestrion::CT
{
	LinkPose::LinkHandler coneBeamPoseLinkHandler();
}
