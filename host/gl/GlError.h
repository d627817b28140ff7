#pragma once
// GL error bookkeeping of the GL layer: every public call leaves no error pending, and a GL error
// met on the way is reported through the call's own failure path and logged.
#include <string>

namespace Kestrion::GL
{
	/// Takes every pending GL error; returns the first one (GL_NO_ERROR when none) and, when there
	/// was one, logs it at level 4 in category "GL" with `where`.
	unsigned int takeErrors(const char* where);
	/// "GL_INVALID_ENUM" style name of an error code.
	std::string errorName(unsigned int error);
}
