#pragma once
// Runs the host program beside the test executable as a separate process and collects what it
// printed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace Kestrion::Test
{
	struct ProgramResult
	{
		int status = -1;
		std::string out, err;
		/// The largest resident size the run reached, in KiB (of the program and what it started).
		long peakKiB = 0;
	};

	inline std::string readFile(const std::filesystem::path& path)
	{
		std::ifstream in(path, std::ios::binary);
		return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	}

	/// Names of the entries of a folder, sorted: what a command left behind.
	inline std::vector<std::string> filesIn(const std::filesystem::path& dir)
	{
		std::vector<std::string> names;
		for (const auto& e : std::filesystem::directory_iterator(dir))
			names.push_back(e.path().filename().string());
		std::sort(names.begin(), names.end());
		return names;
	}

	/// `kestrion ARGS` through the shell, with an optional prefix such as an environment assignment
	/// or a signal-sending wrapper; its output goes to the files "out" and "err" in `dir`. With
	/// `timeoutSeconds`, a run that has not ended by then is stopped (status 124): a guard
	/// against hangs, never a speed figure.
	inline ProgramResult runKestrion(const std::filesystem::path& dir, const std::string& args, const std::string& prefix = "", int timeoutSeconds = 0)
	{
		const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kestrion";
		const std::string guard = timeoutSeconds > 0 ? "timeout -k 10 " + std::to_string(timeoutSeconds) + " " : std::string();
		// The program's settings stay in the test's folder, never in the user's.
		const std::string command = "KESTRION_SETTINGS_DIR='" + dir.string() + "' " + prefix + " " + guard + "'" + program.string() + "' " + args + " > '" + (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
		ProgramResult result;
		const pid_t child = ::fork();
		if (child == 0)
		{
			::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
			::_exit(127);
		}
		int raw = 0;
		struct rusage usage = {};
		if (child < 0 || ::wait4(child, &raw, 0, &usage) != child)
			return result;
		result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
		result.peakKiB = usage.ru_maxrss;
		result.out = readFile(dir / "out");
		result.err = readFile(dir / "err");
		return result;
	}
}
