#pragma once
// Helpers of the Python plug-in's tests: temporary folders, environment variables set for one
// test, and scenarios run in a child process of their own (CPython and numpy start once per
// process, so every case that starts an interpreter runs in a fresh one).
#include "host/core/Directory.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Kestrion::Test
{
	/// A new folder, removed with everything in it when the object goes.
	class TempFolder
	{
	public:
		TempFolder();
		~TempFolder();
		TempFolder(const TempFolder&) = delete;
		TempFolder& operator=(const TempFolder&) = delete;
		const std::string& path() const { return m_path; }
		std::string operator/(const std::string& name) const { return m_path + "/" + name; }

	private:
		std::string m_path;
	};

	/// Sets (or with nothing, unsets) a variable and restores the old state when it goes.
	class ScopedEnv
	{
	public:
		ScopedEnv(std::string name, std::optional<std::string> value);
		~ScopedEnv();
		ScopedEnv(const ScopedEnv&) = delete;
		ScopedEnv& operator=(const ScopedEnv&) = delete;

	private:
		std::string m_name;
		std::optional<std::string> m_old;
	};

	struct ChildResult
	{
		int exitCode = -1;
		/// Standard output and error together.
		std::string output;
		/// "key=value" lines the scenario printed.
		std::map<std::string, std::string> values;
		/// Log entries the scenario printed, as "level|category|message" with message line
		/// breaks kept.
		std::vector<std::string> log;
		bool logged(const std::string& entry) const;
		bool loggedContaining(const std::string& fragment) const;
	};

	/// Runs the scenario in a child process of this test program, with PYTHONHOME, PYTHONPATH,
	/// VIRTUAL_ENV and CONDA_PREFIX cleared, the leak checker told about Python's start-up (and
	/// Python's objects allocated by malloc, so that it sees them), and the given
	/// variables set (an empty optional unsets one). `arguments` follow the program's name (a
	/// GoogleTest filter, for a child that runs one test).
	ChildResult runScenario(const std::string& scenario, const std::map<std::string, std::optional<std::string>>& env = {},
	                        const std::vector<std::string>& arguments = {});

	/// Variables for runScenario that give a child which renders with OpenGL or imports numpy the
	/// fast unwinder and the library-wide suppressions (see lsan-libpython-shallow.supp).
	std::map<std::string, std::optional<std::string>> shallowLeakCheck();

	/// Prints a value for the parent ("key=value"; line breaks escaped as "\n").
	void report(const std::string& key, const std::string& value);
	/// Prints every log entry for the parent from now on.
	void reportLog();

	/// Copies the stand-in Python library to `target`.
	void copyStub(const std::string& target);
}
