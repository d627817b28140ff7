#include "host/gl/GlMaskImage.h"

#include "host/core/Log.h"
#include "host/gl/GlMask.h"
#include "host/gl/GlUtils.h"
#include "host/gl/ImageTexture.h"
#include "host/gl/ProgramCache.h"
#include "host/gl/ProgramUniformSink.h"
#include "host/gl/StoredTexels.h"
#include "host/gl/Texture.h"
#include "host/lib/ImageMathGlsl.h"
#include "host/lib/MemImage.h"
#include "host/lib/PixelType.h"
#include "host/lib/SharedImage.h"

#include <Eigen/Core>
#include <epoxy/gl.h>

#include <algorithm>
#include <string>

namespace Kestrion
{
	namespace
	{
		constexpr const char* logCategory = "GlMask";

		/// Asks the instance "maskGl" at every texel of the frame: the texel's normalised value
		/// mapped back to its stored element value (integers rounded to the one they stand for),
		/// the answer stored in an 8-bit unsigned normalised image as membership / 255.
		constexpr const char* maskImageShader = R"(
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
#ifdef VOLUME
uniform sampler3D _frame;
layout(r8, binding = 0) writeonly uniform image3D _target;
#else
uniform sampler2D _frame;
layout(r8, binding = 0) writeonly uniform image2D _target;
#endif
uniform vec2 _storage; // stored = normalised * x + y
uniform bool _rounded;
uniform ivec3 _size;

void main()
{
	ivec3 p = ivec3(gl_GlobalInvocationID);
	if (any(greaterThanEqual(p, _size)))
		return;
#ifdef VOLUME
	vec4 n = texelFetch(_frame, p, 0);
#else
	vec4 n = texelFetch(_frame, p.xy, 0);
#endif
	vec4 v = n * _storage.x + _storage.y;
	if (_rounded)
		v = round(v);
	v *= vec4(lessThan(ivec4(0, 1, 2, 3), ivec4(CHANNELS)));
	float m = clamp(maskGlValue(p, v), 0.0, 255.0);
#ifdef VOLUME
	imageStore(_target, p, vec4(m / 255.0));
#else
	imageStore(_target, p.xy, vec4(m / 255.0));
#endif
}
)";
	}

	std::unique_ptr<SharedImage> createExplicitMaskGl(const GlMask& mask, const SharedImage& frame, bool keepCpuCopy)
	{
		if (!frame.hasGl() || !frame.isGlCurrent())
			return nullptr;
		// Reading the frame's texture changes nothing of the frame: the texture is its cache.
		GL::Texture* source = GL::currentTexture(const_cast<SharedImage&>(frame));
		if (!source)
			return nullptr;
		const ImageDescriptor& d = frame.descriptor();
		ImageDescriptor maskDescriptor(PixelType::UByte, d.width, d.height, d.slices, 1);
		maskDescriptor.spacing = d.spacing;
		maskDescriptor.isMetric = d.isMetric;
		auto image = std::make_unique<SharedImage>(maskDescriptor);
		image->setMatrixToWorld(frame.matrixToWorld());
		GL::Texture* target = GL::currentTexture(*image);
		if (!target)
			return nullptr;
		const bool volume = source->is3D();
		const std::string code = "#version 450\n#define CHANNELS " + std::to_string(std::min(d.channels, 4)) + "\n" + (volume ? "#define VOLUME\n" : "") +
		                         ImageMath::glslPreamble() + GL::storedTexelFunctions() + "#define KESTRION_INCLUDE_maskGl 1\n" + mask.instanceCode("maskGl") +
		                         maskImageShader;
		std::string log;
		GL::Program* program = GL::ProgramCache::global().getCompute(code, &log);
		if (!program)
		{
			Log::log(Log::Error, logCategory, "The mask image program does not build: " + log);
			return nullptr;
		}
		program->releaseTextureUnits();
		program->reserveTextureUnits(1);
		// Through the program, so that a mask held as a texture binds it on a unit of its own.
		const_cast<GlMask&>(mask).setIncludeArguments(*program, "maskGl");
		const GlUtils::NormalizedRange range = GlUtils::normalizedRange(d.pixelType);
		source->bind(0);
		program->setArgument("_frame", 0);
		program->setArgument("_storage", Eigen::Vector2d(range.scale, range.shift));
		program->setArgument("_rounded", isIntegerPixelType(d.pixelType) ? 1 : 0);
		program->setArgument("_size", Eigen::Vector3i(d.width, d.height, d.slices));
		program->use();
		glBindImageTexture(0, target->id(), 0, volume ? GL_TRUE : GL_FALSE, 0, GL_WRITE_ONLY, GL_R8);
		glDispatchCompute(static_cast<GLuint>((d.width + 7) / 8), static_cast<GLuint>((d.height + 7) / 8), static_cast<GLuint>(d.slices));
		glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8);
		glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
		for (int unit = 0; unit < program->reservedTextureUnits(); ++unit)
			glBindTextureUnit(static_cast<GLuint>(unit), 0);
		program->releaseTextureUnits();
		glUseProgram(0);
		image->setDirtyGl();
		if (keepCpuCopy && !image->mem())
			return nullptr;
		return image;
	}
}
