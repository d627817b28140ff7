#pragma once
// `kestrion ml`: runs one machine-learning operation of the host's operation factory on a data
// item made of the inputs and writes every element of the result; `kestrion ml help NAME` lists
// the operation's settings. A run's settings start from the operation's defaults.
#include "host/app/CommandLine.h"
#include "host/lib/Progress.h"

namespace Kestrion::App
{
	/// Runs the operation, or with `describe` (ml help NAME) lists its settings.
	int runOperation(const CommandLine& line, Progress& progress);
	/// The settings of the operation `topic`, configured with the line's settings, on stdout.
	int describeOperation(const CommandLine& line);
}
