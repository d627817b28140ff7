#pragma once
// A fragment program that computes one value per pixel of an output image, built from a shader
// resource ("Repository/Name", see host/core/Resource.h) and includes.
//
// A prototype holds the resource's source and its defines and is never compiled itself; its
// variants (see ProgramCache::getProgram) are compiled with a list of includes. A variant's
// fragment source is
//     #version 450 compatibility
//     the prototype's defines, the variant's defines,
//     "#define KESTRION_INCLUDE_<name>" for every named include instance present,
//     the expression engine's GLSL preamble and the stored-texel functions (StoredTexels.h),
//     the includes' code (dependencies first, each once), then the resource's text.
// The vertex stage draws one full-viewport square per output slice (gl_Layer). The resource's
// text writes `layout(location = 0) out vec4` and may use the uniforms that compute() sets when
// they are active: kestrionOutputSize (width, height, slices), kestrionStoreShift and
// kestrionStoreScale (the target's intensity mapping), kestrionTextureShift and
// kestrionTextureScale (the target texture's normalised units, GlUtils.h).
#include "host/gl/AbstractInclude.h"
#include "host/gl/Program.h"

#include <memory>
#include <string>
#include <vector>

namespace Kestrion::GL
{
	class Texture;

	class ImageProgram
	{
	public:
		/// Defines `KESTRION_SAMPLER` as the sampler type of the images the program reads
		/// (sampler3D, or sampler2D for one-slice images) and, for volumes, KESTRION_SAMPLER_3D.
		static std::string genericSamplerDefine(bool is3D);

		/// A prototype over the resource; its text is fetched now (empty, with an error logged by
		/// the resource system, when the resource is unknown).
		ImageProgram(const std::string& resourceName, std::string defines);
		~ImageProgram();
		ImageProgram(const ImageProgram&) = delete;
		ImageProgram& operator=(const ImageProgram&) = delete;

		/// A compiled variant with the includes (null entries are absent includes); null when it
		/// does not build (the driver's log goes to category "GL.Program").
		std::unique_ptr<ImageProgram> compileVariant(const std::vector<const AbstractInclude*>& includes, const std::string& defines) const;

		/// The compiled program (variants only).
		Program& program() { return *m_program; }
		const std::string& resourceName() const { return m_resourceName; }
		const std::string& defines() const { return m_defines; }

		void enable();
		void disable();
		/// Binds the texture to the sampler uniform `name` on a texture unit reserved on the
		/// program; false when the program has no such active uniform.
		bool bindImage(const std::string& name, const Texture& texture);
		/// Renders every slice of `target`; false when the target cannot be rendered into.
		bool compute(const Texture& target, double storeShift = 0.0, double storeScale = 1.0);
		/// Unbinds the textures that bindImage bound; `releaseUnits` also unbinds and frees every
		/// texture unit reserved on the program during the pass (the includes' too).
		void unbindImages(bool releaseUnits);

	private:
		ImageProgram(std::string resourceName, std::string defines, std::string source, std::unique_ptr<Program> program);

		std::string m_resourceName;
		std::string m_defines;
		std::string m_source;
		std::unique_ptr<Program> m_program;
		std::vector<int> m_boundUnits;
		unsigned int m_framebuffer = 0;
		unsigned int m_vertexArray = 0;
	};
}
