// `kestrion`: the host program. Loads the plug-ins and runs their algorithms from the command line.
#include "host/app/CommandLine.h"
#include "host/app/Commands.h"
#include "host/app/GuiCommand.h"
#include "host/app/CompareCommand.h"
#include "host/app/ConsoleProgress.h"
#include "host/app/DataFileCommands.h"
#include "host/app/GlInfo.h"
#include "host/app/MlCommand.h"
#include "host/core/ApplicationController.h"
#include "host/core/Log.h"
#include "host/core/Settings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

namespace
{
	constexpr const char* kVersion = "0.1.0";

	std::string programPath(const char* argv0)
	{
		std::error_code ec;
		auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
		return ec ? std::string(argv0) : self.string();
	}

	/// Runs the program again, once, in the environment it computes best in, where the caller set
	/// nothing of it:
	/// - The C library's heap on transparent huge pages, and blocks of up to 32 MiB taken from that
	///   heap rather than mapped one by one. Frames, GPU textures (the software GL driver keeps them
	///   in ordinary heap memory) and their copies are mostly of 1 to 32 MiB: mapped separately
	///   they stay on small pages, where every first touch of a 4 KiB page faults, and the faults
	///   cost several microseconds each on a virtual machine. A reconstruction touches gigabytes
	///   this way; on huge pages that time mostly goes. Not where the system has no transparent
	///   huge pages, nor where the caller set GLIBC_TUNABLES (an empty one included).
	/// - OpenMP threads that sleep as soon as they wait (OMP_WAIT_POLICY=passive) rather than spin
	///   for a while first, unless the caller chose a policy or a spin count. A thread that spins
	///   holds its core: where another program keeps one of the cores busy, the thread that shares
	///   that core with it cannot move to the core of one that waits, and every parallel loop
	///   waits for it. That doubled a reconstruction on 7 cores with one of them busy; sleeping,
	///   it costs the busy core's share, and an idle machine runs as fast.
	/// Not under a tool that preloads itself: a memory checker runs the program inside its own
	/// process and would not follow the new one.
	void prepareEnvironment(char** argv)
	{
		if (std::getenv("LD_PRELOAD"))
			return;
		bool tunables = false, sleeping = false;
		if (!std::getenv("GLIBC_TUNABLES"))
		{
			std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
			const std::string modes((std::istreambuf_iterator<char>(mode)), std::istreambuf_iterator<char>());
			if (modes.find("[always]") != std::string::npos || modes.find("[madvise]") != std::string::npos)
				tunables = ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432", 0) == 0;
		}
		if (!std::getenv("OMP_WAIT_POLICY") && !std::getenv("GOMP_SPINCOUNT"))
			sleeping = ::setenv("OMP_WAIT_POLICY", "passive", 0) == 0;
		if (!tunables && !sleeping)
			return;
		::execv("/proc/self/exe", argv);
		// Not run again: this process goes on as it is, and its children see no setting of ours.
		if (tunables)
			::unsetenv("GLIBC_TUNABLES");
		if (sleeping)
			::unsetenv("OMP_WAIT_POLICY");
	}

	/// How the process's OpenMP threads wait, as the runtime read it from the environment.
	std::string waitPolicy()
	{
		if (const char* policy = std::getenv("OMP_WAIT_POLICY"))
			return std::string("OMP_WAIT_POLICY=") + policy;
		if (const char* spins = std::getenv("GOMP_SPINCOUNT"))
			return std::string("GOMP_SPINCOUNT=") + spins;
		return "the runtime's default";
	}

	/// Help on the line's command, or on the program.
	int help(const Kestrion::App::CommandLine& line)
	{
		const std::string& command = line.command == "help" ? line.topic : line.command;
		if (command.empty() || !Kestrion::App::printCommandHelp(command))
			Kestrion::App::printHelp();
		return 0;
	}

	int run(int argc, char** argv)
	{
		using namespace Kestrion;
		auto parsed = App::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
		if (!parsed.error.empty())
			return App::error(App::kUsage, parsed.error + " (see kestrion --help)");
		const auto& line = parsed.line;
		if (line.help && !line.describe)
			return help(line);
		if (line.version)
			return std::printf("kestrion %s\n", kVersion), 0;
		if (line.glInfo)
			return App::printGlInfo();
		int level = line.logLevel.value_or(Log::Warning);
		Log::g_globalLevel = level;
		// Added before the printing sink, so that a message never continues a progress bar's line.
		Log::addSink([level](const Log::Entry& e) {
			if (e.level >= level)
				App::ConsoleProgress::endLine();
		});
		Log::addStderrSink(level);
		Log::log(Log::Debug, "App", "Threads that wait for work: " + waitPolicy());

		std::string reason;
		if (!line.settingsFile.empty() && !Settings::loadGlobal(line.settingsFile, &reason))
			return App::error(App::kUsage, "cannot read the settings " + line.settingsFile + ": " + reason);
		// Ctrl-C counts as cancellation from the start, also while the plug-ins load.
		App::ConsoleProgress progress;
		// Declared first: plug-ins keep the controller until they are unloaded.
		ApplicationController controller;
		PluginLoader loader;
		if (!App::loadPlugins(loader, line, programPath(argv[0])))
			return App::kUsage;
		for (const auto& plugin : loader.plugins())
			plugin.object->setApplicationController(controller);
		if (line.command == "plugins")
			return App::listPlugins(loader);
		if (line.command == "algorithms")
			return App::listAlgorithms(line, progress);
		if (line.command == "save")
			return App::saveInputs(line, progress);
		if (line.command == "info")
			return App::describeInputs(line, progress);
		if (line.command == "compare")
			return App::compareInputs(line, progress);
		if (line.command == "gui")
			return App::showGui(line, progress, argv[0]);
		if (line.command == "ml")
			return App::runOperation(line, progress);
		if (line.describe)
			return App::describeAlgorithm(line, progress);
		return App::runAlgorithm(line, progress);
	}

	/// A full disk or a closed pipe on stdout is a failure, not a success with output lost.
	int checkStandardOutput(int status)
	{
		const bool earlier = std::ferror(stdout) != 0;
		int code = errno;
		const bool flushed = std::fflush(stdout) == 0;
		if (!flushed)
			code = errno;
		if (earlier || !flushed)
		{
			std::fprintf(stderr, "kestrion: cannot write the standard output: %s\n", std::strerror(code));
			return status == 0 ? Kestrion::App::kFailed : status;
		}
		return status;
	}
}

namespace
{
	/// The one line an exception becomes: what it says, and for a failed allocation that memory
	/// ran out.
	void printException(const std::exception_ptr& thrown)
	{
		try
		{
			std::rethrow_exception(thrown);
		}
		catch (const std::bad_alloc&)
		{
			std::fprintf(stderr, "kestrion: error: out of memory\n");
		}
		catch (const std::exception& e)
		{
			std::fprintf(stderr, "kestrion: error: %s\n", e.what());
		}
		catch (...)
		{
			std::fprintf(stderr, "kestrion: error: unknown failure\n");
		}
	}

	/// An exception that leaves a worker thread (an allocation inside a parallel loop) ends the
	/// program through here: with an error line and the failure status, not an abort.
	[[noreturn]] void onTerminate()
	{
		Kestrion::App::ConsoleProgress::endLine();
		if (const auto thrown = std::current_exception())
			printException(thrown);
		else
			std::fprintf(stderr, "kestrion: error: the program ended abnormally\n");
		std::fflush(stderr);
		std::_Exit(Kestrion::App::kFailed);
	}
}

int main(int argc, char** argv)
{
	prepareEnvironment(argv);
	std::set_terminate(onTerminate);
	try
	{
		return checkStandardOutput(run(argc, argv));
	}
	catch (...)
	{
		Kestrion::App::ConsoleProgress::endLine();
		printException(std::current_exception());
	}
	return Kestrion::App::kFailed;
}

/// Leak-checker suppressions of sanitizer builds. The Python plug-in embeds CPython, which keeps
/// objects for the whole process by design (interned strings, static types, module registries)
/// and does not free them all when it ends; only allocations made inside the Python library are
/// suppressed, so the host's and the plug-ins' own code stays checked.
extern "C" const char* __lsan_default_suppressions()
{
	return "leak:libpython3\n";
}
