#pragma once
// The OpenGL context of a benchmark program. Kept apart from GlBenchMain.h, so that programs with a
// main of their own do not pull in the benchmark library's start-up.
#include "host/gl/Context.h"

#include <cstdio>
#include <memory>
#include <string>

namespace Kestrion::Bench
{
	/// The context a benchmark runs in, its renderer named on stdout; null, with the reason on stderr.
	inline std::unique_ptr<GL::Context> createGlContext()
	{
		std::string error;
		auto context = GL::Context::create(&error);
		if (!context)
		{
			std::fprintf(stderr, "No OpenGL context: %s\n", error.c_str());
			return nullptr;
		}
		std::printf("GL: %s | %s\n", context->renderer().c_str(), context->version().c_str());
		return context;
	}
}
