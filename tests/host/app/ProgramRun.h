#pragma once
// Runs the host program beside the test executable as a separate process and collects what it
// printed.
#include <sys/wait.h>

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
	/// or a signal-sending wrapper; its output goes to the files "out" and "err" in `dir`.
	inline ProgramResult runKestrion(const std::filesystem::path& dir, const std::string& args, const std::string& prefix = "")
	{
		const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kestrion";
		// The program's settings stay in the test's folder, never in the user's.
		const std::string command = "KESTRION_SETTINGS_DIR='" + dir.string() + "' " + prefix + " '" + program.string() + "' " + args + " > '" + (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
		const int raw = std::system(command.c_str());
		return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(dir / "out"), readFile(dir / "err")};
	}
}
