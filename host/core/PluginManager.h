#pragma once
// The host's list of plug-ins as plug-ins see it: each loaded plug-in object with its state.
// Plug-ins find one another by walking this list with a dynamic type test.
#include "host/core/PluginBase.h"

#include <vector>

namespace Kestrion::PluginManager
{
	struct PluginRecord
	{
		/// 3 for a plug-in that is loaded and initialised.
		int state = 0;
		PluginBase* plugin = nullptr;
	};

	/// The plug-ins of the host's loader, in initialisation order; empty without a loader.
	std::vector<PluginRecord> get();
}
