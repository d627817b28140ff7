#pragma once
// The host's global settings: one properties block for the whole process. Algorithms that read
// files or write them take their defaults from its sub-block "IoAlgorithm"
// (IoAlgorithm::configureFromGlobalSettings); the host program may fill it from a file.
#include "host/core/Properties.h"

#include <string>

namespace Kestrion::Settings
{
	Properties& global();
	/// Replaces the global settings with the contents of a properties file; false, with the reason
	/// in `error`, when unreadable (the settings are then left as they were).
	bool loadGlobal(const std::string& path, std::string* error = nullptr);
}
