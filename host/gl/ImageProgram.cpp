#include "host/gl/ImageProgram.h"

#include "host/core/Log.h"
#include "host/core/Resource.h"
#include "host/gl/GlError.h"
#include "host/gl/GlUtils.h"
#include "host/gl/StoredTexels.h"
#include "host/gl/Texture.h"
#include "host/lib/ImageMathGlsl.h"

#include <epoxy/gl.h>

namespace Kestrion::GL
{
	std::string ImageProgram::genericSamplerDefine(bool is3D)
	{
		return is3D ? "#define KESTRION_SAMPLER sampler3D\n#define KESTRION_SAMPLER_3D 1\n" : "#define KESTRION_SAMPLER sampler2D\n";
	}

	ImageProgram::ImageProgram(const std::string& resourceName, std::string defines)
		: m_resourceName(resourceName)
		, m_defines(std::move(defines))
	{
		if (auto text = Resource::query(resourceName))
			m_source = std::string(text->text());
	}

	ImageProgram::ImageProgram(std::string resourceName, std::string defines, std::string source, std::unique_ptr<Program> program)
		: m_resourceName(std::move(resourceName))
		, m_defines(std::move(defines))
		, m_source(std::move(source))
		, m_program(std::move(program))
	{
		glCreateFramebuffers(1, &m_framebuffer);
		glNamedFramebufferDrawBuffer(m_framebuffer, GL_COLOR_ATTACHMENT0);
		glCreateVertexArrays(1, &m_vertexArray);
	}

	ImageProgram::~ImageProgram()
	{
		if (m_framebuffer)
			glDeleteFramebuffers(1, &m_framebuffer);
		if (m_vertexArray)
			glDeleteVertexArrays(1, &m_vertexArray);
	}

	std::unique_ptr<ImageProgram> ImageProgram::compileVariant(const std::vector<const AbstractInclude*>& includes, const std::string& defines) const
	{
		if (m_source.empty())
			return nullptr;
		std::string source = "#version 450 compatibility\n" + m_defines + defines;
		std::vector<const AbstractInclude*> present;
		for (const AbstractInclude* include : includes)
		{
			if (!include)
				continue;
			present.push_back(include);
			if (const auto* instance = dynamic_cast<const MultiAbstractIncludeBase*>(include))
				source += "#define KESTRION_INCLUDE_" + instance->name() + " 1\n";
		}
		source += ImageMath::glslPreamble();
		source += storedTexelFunctions();
		source += assembleIncludes(present);
		source += m_source;
		std::string log;
		auto program = Program::create(layeredVertexShader(), source, &log);
		if (!program)
			return nullptr;
		return std::unique_ptr<ImageProgram>(new ImageProgram(m_resourceName, m_defines + defines, std::move(source), std::move(program)));
	}

	void ImageProgram::enable() { m_program->use(); }

	void ImageProgram::disable() { glUseProgram(0); }

	bool ImageProgram::bindImage(const std::string& name, const Texture& texture)
	{
		if (!m_program->hasArgument(name))
			return false;
		const int unit = m_program->reserveTextureUnits(1);
		texture.bind(unit);
		m_boundUnits.push_back(unit);
		return m_program->setArgument(name, unit);
	}

	bool ImageProgram::compute(const Texture& target, double storeShift, double storeScale)
	{
		const ImageDescriptor& d = target.descriptor();
		const GlUtils::NormalizedRange range = GlUtils::normalizedRange(target.pixelType());
		auto set = [&](const char* name, const auto& value) {
			if (m_program->hasArgument(name))
				m_program->setArgument(name, value);
		};
		set("kestrionOutputSize", Eigen::Vector3d(d.width, d.height, d.slices));
		set("kestrionStoreShift", storeShift);
		set("kestrionStoreScale", storeScale);
		set("kestrionTextureShift", range.shift);
		set("kestrionTextureScale", range.scale);
		glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, target.id(), 0);
		const bool complete = glCheckNamedFramebufferStatus(m_framebuffer, GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
		if (complete)
		{
			glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_framebuffer);
			glViewport(0, 0, d.width, d.height);
			glBindVertexArray(m_vertexArray);
			m_program->dispatch([&] { glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, d.slices); });
		}
		else
			Log::log(Log::Error, "GL.ImageProgram", "Cannot render into a texture of " + d.toString());
		glNamedFramebufferTexture(m_framebuffer, GL_COLOR_ATTACHMENT0, 0, 0);
		return takeErrors("ImageProgram::compute") == GL_NO_ERROR && complete;
	}

	void ImageProgram::unbindImages(bool releaseUnits)
	{
		for (int unit : m_boundUnits)
			glBindTextureUnit(static_cast<GLuint>(unit), 0);
		m_boundUnits.clear();
		if (!releaseUnits)
			return;
		for (int unit = 0; unit < m_program->reservedTextureUnits(); ++unit)
			glBindTextureUnit(static_cast<GLuint>(unit), 0);
		m_program->releaseTextureUnits();
	}
}
