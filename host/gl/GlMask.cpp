#include "host/gl/GlMask.h"

#include "host/gl/ProgramUniformSink.h"

namespace Kestrion
{
	GlMask::GlMask()
		: GL::MultiIncludable<GlMask>(this, kBaseText)
	{
	}

	// A copy is a new include: the original's instances stay the original's.
	GlMask::GlMask(const GlMask&)
		: GlMask()
	{
	}

	GlMask::~GlMask() = default;

	bool GlMask::setIncludeArguments(GL::Program& program, const std::string& name)
	{
		GL::ProgramUniformSink sink(program);
		setIncludeArguments(sink, name);
		return true;
	}

	std::string GlMask::instanceCode(const std::string& name) const
	{
		const GL::MultiAbstractIncludeBase instance(this, kBaseText, name, {});
		return GL::assembleIncludes({&instance});
	}
}
