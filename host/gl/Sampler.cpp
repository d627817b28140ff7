/*
 * Ties GL state to object lifetime: a sampler object configured once at construction and deleted
 * with its owner, and a switch that reads a capability, sets it and puts it back. Construction and
 * destruction both issue GL calls, so both need a current context.
 */
#include "host/gl/Sampler.h"

#include <epoxy/gl.h>

#include <initializer_list>

namespace Kestrion::GL
{
	Sampler::Sampler(unsigned int wrap)
	{
		glCreateSamplers(1, &m_id);
		for (GLenum axis : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
			glSamplerParameteri(m_id, axis, static_cast<GLint>(wrap));
		glSamplerParameteri(m_id, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
		glSamplerParameteri(m_id, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
	}

	Sampler::~Sampler() { glDeleteSamplers(1, &m_id); }

	void Sampler::bind(int unit) const { glBindSampler(static_cast<GLuint>(unit), m_id); }
	void Sampler::unbind(int unit) { glBindSampler(static_cast<GLuint>(unit), 0); }

	// The old setting is read in the initializer list, before the body overwrites it.
	CapabilityGuard::CapabilityGuard(unsigned int capability, bool enabled)
		: m_capability(capability)
		, m_was(glIsEnabled(capability) == GL_TRUE)
	{
		enabled ? glEnable(capability) : glDisable(capability);
	}

	CapabilityGuard::~CapabilityGuard() { m_was ? glEnable(m_capability) : glDisable(m_capability); }

}
