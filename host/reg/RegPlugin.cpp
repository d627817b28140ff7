#include "host/reg/RegPlugin.h"

namespace Kestrion::Reg
{
	std::unique_ptr<PluginHostLibrary> createPlugin() { return std::make_unique<PluginHostLibrary>("Kestrion.Reg", "Host registration library"); }
}
