/*
 * Keeps a texture copy of a mask's 8-bit image and the shader text that reads it. create() makes
 * the texture and update() refills it; the text depends on whether it is 2D or 3D, and the program
 * overload of setIncludeArguments() binds it.
 */
#include "host/gl/GlExplicitMask.h"

#include "host/core/Log.h"
#include "host/gl/Program.h"
#include "host/gl/Texture.h"
#include "host/lib/ExplicitMask.h"

#include <epoxy/gl.h>

namespace Kestrion
{
	std::unique_ptr<GlExplicitMask> GlExplicitMask::create(const ExplicitMask& mask)
	{
		auto texture = GL::Texture::fromImage(mask.image());
		if (!texture)
		{
			Log::log(Log::Error, "GL.ExplicitMask", "Cannot make the GPU form of a mask of " + mask.image().descriptor().toString());
			return nullptr;
		}
		return std::unique_ptr<GlExplicitMask>(new GlExplicitMask(std::move(texture)));
	}

	GlExplicitMask::GlExplicitMask(std::unique_ptr<GL::Texture> texture)
		: m_texture(std::move(texture))
	{
	}

	GlExplicitMask::~GlExplicitMask() = default;

	bool GlExplicitMask::update(const ExplicitMask& mask) { return m_texture->upload(mask.image()); }

	std::string GlExplicitMask::includeCode() const
	{
		// A 2D texture reports two sizes, so a depth of 1 is appended and positions with z other
		// than 0 count as outside. The rounding in the text restores integers: a stored 3 is read
		// as 3 / 255, and adding 0.5 before floor keeps it from ending up as 2.
		const bool volume = m_texture->is3D();
		const std::string sampler = volume ? "sampler3D" : "sampler2D";
		const std::string position = volume ? "kestrionMaskPosition" : "kestrionMaskPosition.xy";
		// Normalised 8-bit texels back to their stored values; positions outside read 0.
		return "uniform " + sampler + " maskImage;\n"
		       "float maskValue(ivec3 kestrionMaskPosition, vec4 kestrionMaskPixel)\n{\n"
		       "\tivec3 maskSize = ivec3(textureSize(maskImage, 0)" + std::string(volume ? "" : ", 1") + ");\n"
		       "\tif (any(lessThan(kestrionMaskPosition, ivec3(0))) || any(greaterThanEqual(kestrionMaskPosition, maskSize)))\n\t\treturn 0.0;\n"
		       "\treturn floor(texelFetch(maskImage, " + position + ", 0).r * 255.0 + 0.5);\n}\n";
	}

	bool GlExplicitMask::setIncludeArguments(GL::Program& program, const std::string& name)
	{
		// The unit comes from the program, so that several includes of one pass do not share it.
		const int unit = program.reserveTextureUnits(1);
		glBindTextureUnit(GLuint(unit), m_texture->id());
		return program.setArgument(name + "Image", unit);
	}

	// Zero tells the caller that no argument was set.
	int GlExplicitMask::setIncludeArguments(ImageMath::UniformSink&, const std::string&) const { return 0; }
}
