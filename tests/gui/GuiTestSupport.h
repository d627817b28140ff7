#pragma once
// Shared pieces of the GUI tests: one QApplication on the offscreen platform for the whole
// program, and small projection sets with a circular legacy geometry.
#include "host/lib/SharedImageSet.h"

#include <memory>

namespace Kestrion::Test
{
	/// `frames` frames of width x height float pixels (value = column index + 1), a cone-beam set
	/// with a full circle: source 600 mm from the centre, detector 300 x 200 mm at 1000 mm.
	std::unique_ptr<SharedImageSet> circularSet(int frames = 36, int width = 16, int height = 12);
}
