#include "imagemath/ImageMath.h"

#include <gtest/gtest.h>

using namespace Kestrion;
using namespace Kestrion::ImageMath;

TEST(Smoke, Compiles)
{
	SharedImageSet a(std::make_unique<TypedImage<float>>(4, 4, 1, 1));
	SharedImageSet b(std::make_unique<TypedImage<float>>(4, 4, 1, 1));
	SetLeaf la(a), lb(b);
	lb = 3.0;
	la = lb * 2.0 + 1.0;
	EXPECT_EQ(TypedImage<float>::cast(a.mem(0))->at(1, 1), 7.0f);
}
