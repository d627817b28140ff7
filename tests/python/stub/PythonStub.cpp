// A stand-in for a Python library and for an interpreter bridge, copied by the tests under the
// names they probe. It starts no interpreter.
#include <cstdlib>
#include <string>

namespace
{
	std::wstring g_lastExecutable;
	bool g_called = false;
	bool g_executableWasNull = false;
}

extern "C"
{
	__attribute__((visibility("default"))) const char* Py_GetVersion()
	{
		const char* version = std::getenv("KESTRION_STUB_PYTHON_VERSION");
		return version ? version : "2.7.18 (default, stub)";
	}

	__attribute__((visibility("default"))) void* createPythonInterpreter(const char*, const char*, const wchar_t* executable, const char*)
	{
		g_called = true;
		g_executableWasNull = executable == nullptr;
		g_lastExecutable = executable ? executable : L"";
		return nullptr;
	}

	/// 0: never called; 1: called with an executable text; 2: called with a null executable.
	__attribute__((visibility("default"))) int kestrionStubCallState() { return g_called ? (g_executableWasNull ? 2 : 1) : 0; }
	__attribute__((visibility("default"))) const wchar_t* kestrionStubLastExecutable() { return g_lastExecutable.c_str(); }
}
