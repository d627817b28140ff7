#include "host/dicom/DicomPlugin.h"

#include "host/dicom/DicomLoaderAlgorithm.h"

namespace Kestrion::Dicom
{
	namespace
	{
		/// The library offers its reader of DICOM files and folders once the host loads it.
		class DicomHostLibrary : public PluginHostLibrary
		{
		public:
			DicomHostLibrary()
				: PluginHostLibrary("Kestrion.Dicom", "Host DICOM library")
			{
			}

			int init() override
			{
				registerDicomAlgorithms();
				return 0;
			}
		};
	}

	std::unique_ptr<PluginHostLibrary> createPlugin() { return std::make_unique<DicomHostLibrary>(); }
}
