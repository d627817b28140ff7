#pragma once
// The image helpers of the expression tests live in tests/support/Images.h; this name remains for
// test files not yet switched to it.
#include "tests/support/Images.h"

namespace Kestrion::ImageMathTest
{
	using namespace Kestrion::TestSupport;
}
