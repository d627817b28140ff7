/*
 * Supplies GLSL text and uniform values for reading image texels back in their stored value range.
 * readStoredTexels() redirects a leaf's texture reads to the helpers of storedTexelFunctions() and
 * declares the vec3 uniform they take, whose components storedTexelMapping() computes as scale,
 * shift and rounding flag. The layered vertex shader stands apart and routes instances to layers.
 */
#include "host/gl/StoredTexels.h"

#include "host/core/StringUtils.h"
#include "host/gl/GlUtils.h"
#include "host/lib/SharedImage.h"

namespace Kestrion::GL
{
	const std::string& storedTexelFunctions()
	{
		// The fetch variants turn a normalized position into a texel index: with 4 texels, 0.5
		// gives index 2, and 1.0 gives 4, which is clamped to 3. Rounding turns a rescaled 2.9999
		// into 3.
		static const std::string text =
		    "vec4 kestrionStoredTexel2D(vec3 m, sampler2D s, vec3 p) { vec4 v = texture(s, p.xy) * m.x + m.y; return m.z > 0.5 ? floor(v + 0.5) : v; }\n"
		    "vec4 kestrionStoredTexel3D(vec3 m, sampler3D s, vec3 p) { vec4 v = texture(s, p) * m.x + m.y; return m.z > 0.5 ? floor(v + 0.5) : v; }\n"
		    "vec4 kestrionFetchTexel2D(vec3 m, sampler2D s, vec3 p) { ivec2 n = textureSize(s, 0); "
		    "vec4 v = texelFetch(s, clamp(ivec2(floor(p.xy * vec2(n))), ivec2(0), n - 1), 0) * m.x + m.y; return m.z > 0.5 ? floor(v + 0.5) : v; }\n"
		    "vec4 kestrionFetchTexel3D(vec3 m, sampler3D s, vec3 p) { ivec3 n = textureSize(s, 0); "
		    "vec4 v = texelFetch(s, clamp(ivec3(floor(p * vec3(n))), ivec3(0), n - 1), 0) * m.x + m.y; return m.z > 0.5 ? floor(v + 0.5) : v; }\n";
		return text;
	}

	Eigen::Vector3d storedTexelMapping(const ImageMath::internal::ArrayBase& leaf)
	{
		const PixelType type = leaf.frame()->descriptor().pixelType;
		const GlUtils::NormalizedRange range = GlUtils::normalizedRange(type);
		// Linear filtering blends neighbours into legitimate fractions, so only nearest reads of
		// non-float types are rounded.
		const bool rounded = type != PixelType::Float && type != PixelType::HFloat && leaf.magFilterValue() == ImageMath::Nearest;
		return {range.scale, range.shift, rounded ? 1.0 : 0.0};
	}

	const std::string& layeredVertexShader()
	{
		// Vertex IDs 0 to 3 give the corners (-1,-1), (1,-1), (-1,1) and (1,1), a full-viewport
		// triangle strip without vertex attributes. Instance i lands in layer i.
		static const std::string source = "#version 450 compatibility\n"
		                                  "#extension GL_ARB_shader_viewport_layer_array : require\n"
		                                  "void main()\n{\n"
		                                  "\tvec2 position = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1)) * 2.0 - 1.0;\n"
		                                  "\tgl_Layer = gl_InstanceID;\n"
		                                  "\tgl_Position = vec4(position, 0.0, 1.0);\n}\n";
		return source;
	}

	namespace detail
	{
		void readStoredTexels(std::string& uniforms, std::string& body, const std::string& n, const ImageMath::internal::ArrayBase& leaf)
		{
			const bool flat = leaf.frame()->descriptor().slices == 1;
			if (flat)
				uniforms = String::replaceAllCopy(uniforms, "uniform sampler3D " + n + ";", "uniform sampler2D " + n + ";");
			uniforms += "uniform vec3 " + n + "Stored;\n";
			// texelFetch ignores filter and wrap settings, so it stands in only for nearest reads
			// clamped to the edge.
			const bool fetch = leaf.magFilterValue() == ImageMath::Nearest && leaf.wrapValue() == ImageMath::ClampToEdge;
			const std::string read = std::string(fetch ? "kestrionFetchTexel" : "kestrionStoredTexel") + (flat ? "2D(" : "3D(");
			// For a flat leaf `a` read by fetch, "texture(a, p)" becomes
			// "kestrionFetchTexel2D(aStored, a, p)". The match is textual, including the space
			// after the comma.
			body = String::replaceAllCopy(body, "texture(" + n + ", ", read + n + "Stored, " + n + ", ");
		}
	}
}
