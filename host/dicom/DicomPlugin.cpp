#include "host/dicom/DicomPlugin.h"

namespace Kestrion::Dicom
{
	std::unique_ptr<PluginHostLibrary> createPlugin() { return std::make_unique<PluginHostLibrary>("Kestrion.Dicom", "Host DICOM library"); }
}
