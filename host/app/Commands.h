#pragma once
// The commands of the host program; each returns the program's exit status.
#include "host/app/CommandLine.h"
#include "host/core/PluginLoader.h"
#include "host/lib/Data.h"
#include "host/lib/Progress.h"

namespace Kestrion::App
{
	/// Adds the host's own libraries as plug-ins and loads the plug-in folder the line names.
	void loadPlugins(PluginLoader& loader, const CommandLine& line, const std::string& programPath);

	/// Reads every input file (data files, and whatever a loaded plug-in reads) into `inputs`; on
	/// failure an error is printed and false returned.
	bool loadInputs(const std::vector<std::string>& files, OwningDataList& inputs);

	int listPlugins(const PluginLoader& loader);
	int listAlgorithms(const CommandLine& line);
	/// Runs the algorithm with the given progress, through which Ctrl-C cancels it.
	int runAlgorithm(const CommandLine& line, Progress& progress);
}
