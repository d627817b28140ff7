#include "host/gl/VersionInfo.h"

#include "host/gl/Context.h"

#include <epoxy/gl.h>

namespace Kestrion::GL
{
	VersionInfo versionInfo()
	{
		VersionInfo info;
		if (!hasCurrentContext())
			return info;
		GLint major = 0, minor = 0;
		glGetIntegerv(GL_MAJOR_VERSION, &major);
		glGetIntegerv(GL_MINOR_VERSION, &minor);
		info.version = Version{int(major), int(minor), 0};
		return info;
	}
}
