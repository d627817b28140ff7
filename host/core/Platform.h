#pragma once
// Operating-system services the host offers to plug-ins: shared libraries opened at run time,
// the paths of loaded libraries, environment variables, type names and child processes.
#include "host/core/Filesystem.h"

#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

namespace Kestrion::Platform
{
	/// A shared library opened at run time. Symbols are resolved when it is opened. Mode 1 makes
	/// its symbols available to libraries opened later (they need not link it themselves); mode 0
	/// keeps them private. `flags` are reserved and must be 0 or 1.
	class DynamicLib
	{
	public:
		/// Opens the library; a null path opens the running program itself. Throws
		/// std::runtime_error with the loader's reason when the library cannot be opened.
		DynamicLib(const char* path, int mode, int flags);
		DynamicLib(const DynamicLib&) = delete;
		DynamicLib& operator=(const DynamicLib&) = delete;
		/// Closes the library unless it was released.
		~DynamicLib();

		/// The symbol's address, or null when the library has no such symbol.
		void* findSymbol(const char* name) const;
		/// The symbol's address; throws std::runtime_error when the library has no such symbol.
		void* loadSymbol(const char* name) const;
		/// Keeps the library loaded for the rest of the process: destroying this object no longer
		/// closes it.
		void release() { m_released = true; }
		const std::string& path() const { return m_path; }

	private:
		void* m_handle = nullptr;
		std::string m_path;
		bool m_released = false;
	};

	/// The file of the loaded library named `name` ("KestrionPython" finds
	/// ".../libKestrionPython.so"); empty when no such library is loaded.
	Filesystem::Path libraryPath(const std::string& name);

	/// The variable's value, or `defaultValue` when it is not set.
	std::string getEnvironmentVariable(const std::string& name, const std::string& defaultValue = {});
	/// The variable's value; nothing when it is not set (an empty value is a value).
	std::optional<std::string> environmentVariable(const std::string& name);

	/// The readable name of a type ("Kestrion::PythonSettings"); nothing when it cannot be made.
	std::optional<std::string> demangleTypeName(const std::type_info& type);

	/// Runs `program` with `arguments` as a child process, without a command shell, so that no
	/// character of the program's path or of an argument is interpreted. Returns everything the
	/// child wrote to its standard output once it has ended, or nothing when it could not be
	/// started. Its exit status is not looked at.
	std::optional<std::string> runAndReadOutput(const std::string& program, const std::vector<std::string>& arguments);
}
