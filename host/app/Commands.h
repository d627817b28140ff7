#pragma once
// The commands of the host program; each returns the program's exit status.
#include "host/app/CommandLine.h"
#include "host/core/PluginLoader.h"
#include "host/lib/Progress.h"

namespace Kestrion::App
{
	/// Adds the host's own libraries as plug-ins and loads the plug-in folder the line names.
	void loadPlugins(PluginLoader& loader, const CommandLine& line, const std::string& programPath);

	int listPlugins(const PluginLoader& loader);
	int listAlgorithms(const CommandLine& line);
	/// Runs the algorithm with the given progress, through which Ctrl-C cancels it.
	int runAlgorithm(const CommandLine& line, Progress& progress);
}
