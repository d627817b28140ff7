#pragma once
// Asks a Python executable where its shared library lies: the plug-in's locator script is run by
// that executable, and what the script prints is the library's path.
#include "host/core/Directory.h"

#include <string>

namespace Kestrion::LibpythonLocator
{
	/// Runs the locator script with `executable` (no command shell: the path is passed as it is)
	/// and returns everything the script wrote to its standard output, unaltered; empty when the
	/// executable could not be started. The script is written to a new file in a new folder below
	/// `tempFolder` that only the user can enter, created without following links, and both are
	/// removed afterwards, also on failure. Throws std::runtime_error when the script cannot be
	/// read from the plug-in's resources or written.
	std::string run(const std::string& executable, const Filesystem::Path& tempFolder = Filesystem::tempDirectory());
}
