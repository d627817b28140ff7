/*
 * Drains GL's pending errors into the log and names their codes. Callers place takeErrors() after
 * a group of GL calls and compare its result with GL_NO_ERROR.
 */
#include "host/gl/GlError.h"

#include "host/core/Log.h"

#include <epoxy/gl.h>

#include <cstdio>

namespace Kestrion::GL
{
	std::string errorName(unsigned int error)
	{
		switch (error)
		{
			case GL_NO_ERROR: return "GL_NO_ERROR";
			case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
			case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
			case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
			case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
			case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
			case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
			case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
		}
		// Codes without a name are shown in hexadecimal, 0x0507 as "GL error 0x0507"; 32
		// characters hold even eight digits.
		char text[32];
		std::snprintf(text, sizeof(text), "GL error 0x%04X", error);
		return text;
	}

	unsigned int takeErrors(const char* where)
	{
		GLenum first = GL_NO_ERROR;
		// Bounded: a lost context may report an error on every call.
		for (int i = 0; i < 16; ++i)
		{
			const GLenum error = glGetError();
			if (error == GL_NO_ERROR)
				break;
			// Later errors are logged too, but the first is returned, being the closest to the
			// cause.
			if (first == GL_NO_ERROR)
				first = error;
			Log::log(Log::Error, "GL", errorName(error) + " in " + where);
		}
		return first;
	}
}
