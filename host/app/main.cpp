// `kestrion`: the host program. Loads the plug-ins and runs their algorithms from the command line.
#include "host/app/CommandLine.h"
#include "host/app/Commands.h"
#include "host/app/ConsoleProgress.h"
#include "host/app/DataFileCommands.h"
#include "host/app/GlInfo.h"
#include "host/core/Log.h"
#include "host/core/Settings.h"

#include <cstdio>
#include <exception>
#include <filesystem>

namespace
{
	constexpr const char* kVersion = "0.1.0";

	std::string programPath(const char* argv0)
	{
		std::error_code ec;
		auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
		return ec ? std::string(argv0) : self.string();
	}

	int run(int argc, char** argv)
	{
		using namespace Kestrion;
		auto parsed = App::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
		if (parsed.line.help)
			return App::printHelp(), 0;
		if (parsed.line.version)
			return std::printf("kestrion %s\n", kVersion), 0;
		if (parsed.line.glInfo)
			return App::printGlInfo();
		if (!parsed.error.empty())
		{
			std::fprintf(stderr, "kestrion: %s (see kestrion --help)\n", parsed.error.c_str());
			return 2;
		}
		const auto& line = parsed.line;
		int level = line.logLevel.value_or(Log::Warning);
		Log::g_globalLevel = level;
		Log::addStderrSink(level);

		if (!line.settingsFile.empty() && !Settings::loadGlobal(line.settingsFile))
		{
			std::fprintf(stderr, "kestrion: cannot read the settings %s\n", line.settingsFile.c_str());
			return 2;
		}
		// Ctrl-C counts as cancellation from the start, also while the plug-ins load.
		App::ConsoleProgress progress;
		PluginLoader loader;
		App::loadPlugins(loader, line, programPath(argv[0]));
		if (line.command == "plugins")
			return App::listPlugins(loader);
		if (line.command == "algorithms")
			return App::listAlgorithms(line);
		if (line.command == "save")
			return App::saveInputs(line);
		if (line.command == "info")
			return App::describeInputs(line);
		return App::runAlgorithm(line, progress);
	}
}

int main(int argc, char** argv)
{
	try
	{
		return run(argc, argv);
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "kestrion: error: %s\n", e.what());
	}
	catch (...)
	{
		std::fprintf(stderr, "kestrion: error: unknown failure\n");
	}
	return 1;
}
