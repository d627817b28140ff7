#pragma once
// libKestrionReg as the host plug-in "Kestrion.Reg".
#include "host/core/PluginHostLibrary.h"

#include <memory>

namespace Kestrion::Reg
{
	std::unique_ptr<PluginHostLibrary> createPlugin();
}
