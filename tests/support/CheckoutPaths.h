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
	/// The Python plug-in's test folder (suppression file of the leak checker).
	const char* pythonTestFolder();
	/// The stand-in Python libraries and bridges built for the Python plug-in's tests.
	const char* pythonStubFolder();
	/// The system Python the bridge was built for, and its version ("3.11").
	const char* pythonExecutable();
	const char* pythonVersion();
	/// The test stand-in of the spectrum package that the tube-spectrum generator imports.
	const char* spectrumModuleFolder();
}
