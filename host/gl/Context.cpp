#include "host/gl/Context.h"

#include "host/core/Log.h"
#include "host/gl/ExpressionGpu.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cstdio>
#include <string_view>

namespace Kestrion::GL
{
	namespace
	{
		constexpr const char* s_category = "GL.Context";

		std::string glString(GLenum name)
		{
			const auto* text = reinterpret_cast<const char*>(glGetString(name));
			return text ? std::string(text) : std::string();
		}

		std::string eglErrorText(const char* step)
		{
			char code[16];
			std::snprintf(code, sizeof(code), "0x%04X", static_cast<unsigned>(eglGetError()));
			return std::string(step) + " failed (EGL error " + code + ")";
		}

		EGLDisplay openDisplay()
		{
			// The client extension string lists the platforms; without EGL_MESA_platform_surfaceless
			// the default display is the only choice.
			// The EXT entry point is a client extension that libepoxy can resolve before any display
			// exists; the EGL 1.5 core one it only offers once a display reports version 1.5.
			const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
			const std::string_view extensions = clientExtensions ? clientExtensions : "";
			if (extensions.find("EGL_MESA_platform_surfaceless") != std::string_view::npos && extensions.find("EGL_EXT_platform_base") != std::string_view::npos)
			{
				EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
				if (display != EGL_NO_DISPLAY)
					return display;
			}
			return eglGetDisplay(EGL_DEFAULT_DISPLAY);
		}
	}

	std::unique_ptr<Context> Context::create(std::string* error)
	{
		auto fail = [error](const std::string& message) -> std::unique_ptr<Context> {
			Log::log(Log::Error, s_category, message);
			if (error)
				*error = message;
			return nullptr;
		};

		EGLDisplay display = openDisplay();
		if (display == EGL_NO_DISPLAY)
			return fail("No EGL display available");
		EGLint major = 0, minor = 0;
		if (!eglInitialize(display, &major, &minor))
			return fail(eglErrorText("eglInitialize"));
		if (!eglBindAPI(EGL_OPENGL_API))
			return fail(eglErrorText("eglBindAPI(EGL_OPENGL_API)"));

		const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_NONE};
		EGLConfig config = nullptr;
		EGLint configCount = 0;
		if (!eglChooseConfig(display, configAttributes, &config, 1, &configCount) || configCount < 1)
			return fail("No EGL configuration for desktop OpenGL");

		const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION,
											4,
											EGL_CONTEXT_MINOR_VERSION,
											5,
											EGL_CONTEXT_OPENGL_PROFILE_MASK,
											EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
											EGL_NONE};
		EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
		if (context == EGL_NO_CONTEXT)
			return fail(eglErrorText("eglCreateContext(OpenGL 4.5 compatibility profile)"));

		std::unique_ptr<Context> result(new Context);
		result->m_display = display;
		result->m_context = context;
		if (!result->makeCurrent())
			return fail("The new OpenGL context cannot be made current");

		result->m_vendor = glString(GL_VENDOR);
		result->m_renderer = glString(GL_RENDERER);
		result->m_version = glString(GL_VERSION);
		result->m_glVersion = epoxy_gl_version();
		GLint profile = 0;
		glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
		result->m_compatibility = (profile & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT) != 0;
		if (result->m_glVersion < 45)
			return fail("OpenGL 4.5 is required, the driver offers " + result->m_version);
		// With a context the expression engine can evaluate on the GPU (on the thread where it is current).
		ExpressionGpuBackend::install();
		return result;
	}

	Context::~Context()
	{
		if (!m_display)
			return;
		if (isCurrent())
			doneCurrent();
		if (m_context)
			eglDestroyContext(m_display, m_context);
		// The display stays initialised: other contexts of the process may share it, and EGL
		// reference-counts nothing here.
	}

	bool Context::makeCurrent()
	{
		if (eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context))
			return true;
		Log::log(Log::Error, s_category, eglErrorText("eglMakeCurrent"));
		return false;
	}

	void Context::doneCurrent()
	{
		eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
	}

	bool Context::isCurrent() const
	{
		return m_context && eglGetCurrentContext() == m_context;
	}

	bool hasCurrentContext() { return eglGetCurrentContext() != EGL_NO_CONTEXT; }

	bool rendersInSoftware()
	{
		if (!hasCurrentContext())
			return false;
		const auto* text = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
		const std::string_view renderer = text ? text : "";
		for (const std::string_view name : {"llvmpipe", "softpipe", "swrast", "SwiftShader"})
			if (renderer.find(name) != std::string_view::npos)
				return true;
		return false;
	}
}
