#pragma once
// libKestrionSeg as the host plug-in "Kestrion.Seg".
#include "host/core/PluginHostLibrary.h"

#include <memory>

namespace Kestrion::Seg
{
	std::unique_ptr<PluginHostLibrary> createPlugin();
}
