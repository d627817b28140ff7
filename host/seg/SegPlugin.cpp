/*
 * Creates the plug-in object under the name by which plug-ins are told apart.
 */
#include "host/seg/SegPlugin.h"

namespace Kestrion::Seg
{
	std::unique_ptr<PluginHostLibrary> createPlugin() { return std::make_unique<PluginHostLibrary>("Kestrion.Seg", "Host segmentation library"); }
}
