#pragma once
// GLSL functions that generated expression texts rely on.
//
// The comparison texts use the names of GLSL's component-wise relations (lessThan, equal, not,
// ...), which have no scalar forms, while one-channel values are plain floats and bools. A
// user-defined overload hides every built-in of the same name, so this preamble defines every
// form the engine produces itself, component by component, without calling the built-ins:
// float/vecN pairs (including a scalar against a vector), bool/bvecN for equal and not, and the
// engine's binaryAnd and divideIfNotZero.
#include <string>

namespace Kestrion::ImageMath
{
	/// The preamble text; the same on every call.
	const std::string& glslPreamble();
}
