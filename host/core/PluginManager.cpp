/*
 * Wraps each object from the loader's list in a record with state 3, keeping order.
 */
#include "host/core/PluginManager.h"

#include "host/core/PluginLoader.h"

namespace Kestrion::PluginManager
{
	std::vector<PluginRecord> get()
	{
		std::vector<PluginRecord> records;
		for (PluginBase* plugin : PluginLoader::loadedPlugins())
			records.push_back({3, plugin});
		return records;
	}
}
