#pragma once
// Folders of this checkout and of its build that some tests read. A test program's folders are
// compiled into a small unit of its own that the build writes, so that the test sources themselves
// spell out no path and hit the compiler cache from any checkout. Each program defines only the
// folders its tests use.

namespace Kestrion::Test
{
	/// The plug-ins built for the tests.
	const char* testPluginFolder();
	/// The plain-text resources that the test repository enciphers.
	const char* testResourceFolder();
	/// The shader sources that the plug-in's repository enciphers.
	const char* shaderSourceFolder();
	/// The stored fuzz inputs: "corpus" and "regressions", one folder per target in each.
	const char* fuzzInputFolder();
}
