#pragma once
// The GL form of a pixel mask: a shader include that defines
//
//     float maskValue(ivec3 kestrionMaskPosition, vec4 value)
//
// answering, like Mask::maskValue, the membership (0 to 255) of the pixel at the position whose
// channel values are `value` (unused channels 0). Every identifier of the include begins with
// "mask" followed by an upper-case letter; a named instance ("maskIn", "maskOut", or the name of a
// mask leaf in an expression) renames them all. Identifiers beginning with "maskLeaf" are kept for
// the mask leaves that call the function.
#include "frame/sdk/GlMultiInclude.h"
#include "host/gl/AbstractInclude.h"
#include "host/lib/ImageMathUniformSink.h"

namespace Kestrion
{
	class GlMask : public GL::AbstractInclude, public GL::MultiIncludable<GlMask>
	{
	public:
		static constexpr const char* kBaseText = "mask";

		~GlMask() override;

		/// Sets the mask's uniforms for the instance called `name`.
		bool setIncludeArguments(GL::Program& program, const std::string& name) override;
		/// As above, into any receiver; returns how many uniforms were set.
		virtual int setIncludeArguments(ImageMath::UniformSink& sink, const std::string& name) const = 0;

		/// The code of the instance called `name`, with every dependency it needs (each once).
		std::string instanceCode(const std::string& name) const;

	protected:
		GlMask();
		GlMask(const GlMask&);
	};
}
