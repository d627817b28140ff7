#include "host/app/GlInfo.h"

#include "host/gl/Context.h"

#include <cstdio>
#include <string>

namespace Kestrion::App
{
	int printGlInfo()
	{
		std::string error;
		auto context = GL::Context::create(&error);
		if (!context)
		{
			std::fprintf(stderr, "kestrion: no OpenGL context: %s\n", error.c_str());
			return 1;
		}
		std::printf("vendor:   %s\nrenderer: %s\nversion:  %s\nprofile:  %s\n", context->vendor().c_str(), context->renderer().c_str(), context->version().c_str(),
			context->isCompatibilityProfile() ? "compatibility" : "core");
		return 0;
	}
}
