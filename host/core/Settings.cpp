/*
 * Keeps one process-wide block, built on first use; loading assigns into it, so references from
 * global() stay valid.
 */
#include "host/core/Settings.h"

#include "host/core/PropertiesIO.h"

namespace Kestrion::Settings
{
	Properties& global()
	{
		static Properties settings("Settings");
		return settings;
	}

	bool loadGlobal(const std::string& path, std::string* error)
	{
		auto loaded = PropertiesIO::loadFromFile(path, error);
		if (!loaded)
			return false;
		global() = *loaded;
		return true;
	}
}
