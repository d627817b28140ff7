#pragma once
// The image expression engine: include this header to build, assign and reduce expressions.
#include "imagemath/Operations.h"
#include "imagemath/Classification.h"
#include "imagemath/PolyWrapper.h"
