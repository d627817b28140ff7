#pragma once
// `kestrion ml`: runs one machine-learning operation of the host's operation factory on a data
// item made of the inputs and writes every element of the result.
#include "host/app/CommandLine.h"
#include "host/lib/Progress.h"

namespace Kestrion::App
{
	int runOperation(const CommandLine& line, Progress& progress);
}
