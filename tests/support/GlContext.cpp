#include "tests/support/GlContext.h"

#include <epoxy/gl.h>

#include <memory>
#include <string>

namespace Kestrion::Test
{
	GL::Context* glContext()
	{
		static std::unique_ptr<GL::Context> context = [] {
			std::string error;
			auto created = GL::Context::create(&error);
			if (!created)
				ADD_FAILURE() << "No OpenGL context for the tests: " << error;
			return created;
		}();
		if (context && !context->isCurrent())
			context->makeCurrent();
		return context.get();
	}

	void expectNoGlError(const char* where)
	{
		if (!glContext())
			return;
		// A lost context reports its error forever; the bound keeps the loop finite.
		for (int i = 0; i < 16; ++i)
		{
			const GLenum error = glGetError();
			if (error == GL_NO_ERROR)
				return;
			ADD_FAILURE() << "GL error 0x" << std::hex << error << " pending " << where;
		}
	}

	void GlTest::SetUp()
	{
		ASSERT_NE(glContext(), nullptr) << "OpenGL context required";
		// An error left by an earlier test must not be blamed on this one.
		while (glGetError() != GL_NO_ERROR)
		{
		}
	}

	void GlTest::TearDown()
	{
		expectNoGlError("at the end of the test");
	}
}
