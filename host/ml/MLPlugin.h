#pragma once
// libKestrionML as the host plug-in "Kestrion.ML".
#include "host/core/PluginHostLibrary.h"

#include <memory>

namespace Kestrion::ML
{
	std::unique_ptr<PluginHostLibrary> createPlugin();
}
