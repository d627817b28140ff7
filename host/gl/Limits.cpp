#include "host/gl/Limits.h"

#include <epoxy/gl.h>

#include <map>
#include <mutex>

namespace Kestrion::GL
{
	namespace
	{
		std::mutex s_mutex;
		std::map<unsigned int, int>& overrides()
		{
			static std::map<unsigned int, int> map;
			return map;
		}
	}

	int getInt(unsigned int name)
	{
		{
			const std::lock_guard lock(s_mutex);
			const auto found = overrides().find(name);
			if (found != overrides().end())
				return found->second;
		}
		GLint value = 0;
		glGetIntegerv(name, &value);
		return value;
	}

	void overrideInt(unsigned int name, std::optional<int> value)
	{
		const std::lock_guard lock(s_mutex);
		if (value)
			overrides()[name] = *value;
		else
			overrides().erase(name);
	}

	void finish() { glFinish(); }

	void clearTexture(unsigned int texture)
	{
		const float zero[4] = {0, 0, 0, 0};
		glClearTexImage(texture, 0, GL_RGBA, GL_FLOAT, zero);
	}

	AdditiveBlendGuard::AdditiveBlendGuard()
	{
		m_enabled = glIsEnabled(GL_BLEND) == GL_TRUE;
		glGetIntegerv(GL_BLEND_SRC_RGB, &m_srcRgb);
		glGetIntegerv(GL_BLEND_DST_RGB, &m_dstRgb);
		glGetIntegerv(GL_BLEND_SRC_ALPHA, &m_srcAlpha);
		glGetIntegerv(GL_BLEND_DST_ALPHA, &m_dstAlpha);
		glGetIntegerv(GL_BLEND_EQUATION_RGB, &m_equationRgb);
		glGetIntegerv(GL_BLEND_EQUATION_ALPHA, &m_equationAlpha);
		glEnable(GL_BLEND);
		glBlendEquation(GL_FUNC_ADD);
		glBlendFunc(GL_ONE, GL_ONE);
	}

	AdditiveBlendGuard::~AdditiveBlendGuard()
	{
		glBlendEquationSeparate(static_cast<GLenum>(m_equationRgb), static_cast<GLenum>(m_equationAlpha));
		glBlendFuncSeparate(static_cast<GLenum>(m_srcRgb), static_cast<GLenum>(m_dstRgb), static_cast<GLenum>(m_srcAlpha), static_cast<GLenum>(m_dstAlpha));
		if (!m_enabled)
			glDisable(GL_BLEND);
	}
}
