#pragma once
// Asks a Python executable where its shared library lies: the plug-in's locator script is run by
// that executable, and what the script prints is the library's path.
#include "host/core/Directory.h"

#include <stdexcept>
#include <string>

namespace Kestrion::LibpythonLocator
{
	/// How long the executable may take to answer, and how much of an answer is read: a library
	/// path is far shorter than that.
	constexpr double k_timeLimitSeconds = 30.0;
	constexpr size_t k_largestAnswer = 4096;

	struct Answer
	{
		/// Everything the script wrote to its standard output, unaltered.
		std::string output;
		/// How the child ended, for messages: "exit status 0", "signal 11", "not started".
		std::string ending;
	};

	/// The run was stopped by a stop signal (SIGINT, SIGTERM, SIGHUP) that the caller still has to
	/// pass on to the program's own handler once it has reported the stop.
	class Stopped : public std::runtime_error
	{
	public:
		Stopped(const std::string& what, int signal)
			: std::runtime_error(what)
			, m_signal(signal)
		{
		}
		int signal() const { return m_signal; }

	private:
		int m_signal;
	};

	/// "SIGINT", "SIGTERM", "SIGHUP", else "signal N".
	std::string signalName(int signal);

	/// Runs the locator script with `executable` (no command shell: the path is passed as it is)
	/// and returns its answer. The script is written to a new file in a new folder below
	/// `tempFolder` that only the user can enter, created without following links, and both are
	/// removed afterwards, also on failure. The child is killed, and std::runtime_error thrown
	/// naming the executable, when it has not ended within `seconds` or prints more than
	/// k_largestAnswer bytes; a stop signal meanwhile kills it too and throws Stopped. Throws
	/// std::runtime_error when the script cannot be read from the plug-in's resources or written.
	Answer run(const std::string& executable, const Filesystem::Path& tempFolder = Filesystem::tempDirectory(), double seconds = k_timeLimitSeconds);
}
