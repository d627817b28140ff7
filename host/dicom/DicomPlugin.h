#pragma once
// libKestrionDicom as the host plug-in "Kestrion.Dicom".
#include "host/core/PluginHostLibrary.h"

#include <memory>

namespace Kestrion::Dicom
{
	std::unique_ptr<PluginHostLibrary> createPlugin();
}
