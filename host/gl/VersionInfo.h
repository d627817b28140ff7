#pragma once
// The OpenGL version of the context current on the calling thread, for code that picks a route by
// the features a version guarantees (compute shaders and image atomics from 4.3 on).
#include <compare>

namespace Kestrion::GL
{
	struct Version
	{
		int major = 0;
		int minor = 0;
		int patch = 0;
		friend auto operator<=>(const Version&, const Version&) = default;
		friend bool operator==(const Version&, const Version&) = default;
	};

	struct VersionInfo
	{
		/// The core version the context reports; 0.0.0 without a current context.
		Version version;
		bool atLeast(int major, int minor, int patch = 0) const { return version >= Version{major, minor, patch}; }
	};

	/// Queries the current context (GL_MAJOR_VERSION, GL_MINOR_VERSION).
	VersionInfo versionInfo();
}
