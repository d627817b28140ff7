#pragma once
// `kestrion gui`: the host's main window with the inputs in the display and, when an algorithm is
// named, its panel; with --screenshot it writes the window as a PNG once the panel is set up and
// exits, so that the panels can be seen without a screen.
#include "host/app/CommandLine.h"
#include "host/lib/Progress.h"

namespace Kestrion::App
{
	int showGui(const CommandLine& line, Progress& progress, const char* programName);
}
