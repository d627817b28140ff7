/*
 * Binds storage class UIDs to two readers: one takes geometry from the positioning module, the
 * other takes angles from per-frame functional groups.
 */
#include "io/DicomLoaderRegistration.h"

#include "host/dicom/IOD_Registry.h"
#include "io/DicomMultiFrameConeBeamIOD.h"
#include "io/DicomSingleFrameConeBeamIOD.h"

namespace Kestrion::CT
{
	void registerDicomConeBeamLoaders()
	{
		using Dicom::IOD_Registry;
		for (const char* uid : {"1.2.840.10008.5.1.4.1.1.12.1", "1.2.840.10008.5.1.4.1.1.1.1", "1.2.840.10008.5.1.4.1.1.1.1.1", "1.2.840.10008.5.1.4.1.1.1.3",
				 "1.2.840.10008.5.1.4.1.1.1.3.1", "1.2.840.10008.5.1.4.1.1.12.2"})
			IOD_Registry::registerLoaderIOD<DicomSingleFrameConeBeamIOD>(uid);
		// The one UID here whose angles come from a sequence item per frame.
		IOD_Registry::registerLoaderIOD<DicomMultiFrameConeBeamIOD>("1.2.840.10008.5.1.4.1.1.12.1.1");
		IOD_Registry::registerLoaderIOD<DicomSingleFrameConeBeamIOD>("1.2.840.10008.5.1.4.1.1.66");
	}
}
