#include "host/ml/MLPlugin.h"

namespace Kestrion::ML
{
	std::unique_ptr<PluginHostLibrary> createPlugin() { return std::make_unique<PluginHostLibrary>("Kestrion.ML", "Host machine-learning library"); }
}
