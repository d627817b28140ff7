#pragma once
// An image expression as a shader include: the tree's uniform declarations and one function that
// evaluates it,
//
//     <type> exprValue(vec3 kestrionTexCoord, ivec3 kestrionMaskPosition, vec4 varval)
//
// where <type> is float or vecN by the tree's channel count, kestrionTexCoord is the texture
// coordinate the tree's leaves read at, kestrionMaskPosition the pixel position that mask leaves
// over stash variables hand to their masks, and varval the value that stash variables read. A
// uniform vec3 exprSize holds the tree's width, height and slices (at least 1 each), so that callers
// can turn a pixel position into the texture coordinate. Every identifier of the include begins
// with "expr"; a named instance ("exprIn", or "maskExpr" inside a mask) renames them all.
//
// Image leaves are declared as the engine declares them (sampler and mapping uniforms) and read
// with texture(); binding their textures is the caller's business. An include made with
// `bindFrames` instead reads the stored values of its frame leaves' textures (see StoredTexels.h,
// whose functions the program must provide) and binds those textures itself, to texture units it
// reserves on the program, when its arguments are set.
#include "frame/sdk/GlMultiInclude.h"
#include "host/gl/AbstractInclude.h"
#include "host/lib/ImageMathExprInterface.h"

namespace Kestrion::ImageMath
{
	class GlExpr : public GL::AbstractInclude, public GL::MultiIncludable<GlExpr>
	{
	public:
		static constexpr const char* kBaseText = "expr";

		/// The include of `tree`, which must outlive it.
		explicit GlExpr(const internal::GlExprInterface& tree, bool bindFrames = false);
		~GlExpr() override;

		std::string includeCode() const override;
		/// Sets the tree's uniforms and exprSize under `name` (the instance's name); with bindFrames
		/// also binds the frames' textures (false when one cannot be made current).
		bool setIncludeArguments(GL::Program& program, const std::string& name) override;
		/// As above, into any receiver; returns how many uniforms were set.
		int setIncludeArguments(UniformSink& sink, const std::string& name) const;

		/// The GLSL type of exprValue ("float", "vec2" to "vec4"); empty when the tree has no
		/// channels or more than four.
		std::string valueType() const;

	private:
		const internal::GlExprInterface& m_tree;
		bool m_bindFrames = false;
	};
}
