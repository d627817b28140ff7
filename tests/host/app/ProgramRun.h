#pragma once
// Runs the host program beside the test executable as a separate process and collects what it
// printed.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

	/// `kestrion ARGS` through the shell, with an optional prefix such as an environment assignment
	/// or a signal-sending wrapper; its output goes to the files "out" and "err" in `dir`.
	inline ProgramResult runKestrion(const std::filesystem::path& dir, const std::string& args, const std::string& prefix = "")
	{
		const auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kestrion";
		const std::string command = prefix + " '" + program.string() + "' " + args + " > '" + (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
		const int raw = std::system(command.c_str());
		return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readFile(dir / "out"), readFile(dir / "err")};
	}
}
