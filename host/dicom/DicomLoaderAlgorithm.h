#pragma once
// The host's reader of DICOM files and folders ("Dicom.DicomLoader", menu "IO;DICOM"): one image
// set per series, built by DicomLoader. Problems the loader objects recorded are logged as
// warnings in the category "DICOM"; a load that fails logs why and ends with status Error.
#include "host/lib/IoAlgorithm.h"

#include <memory>
#include <vector>

namespace Kestrion::Dicom
{
	class DicomLoaderAlgorithm : public IoAlgorithm
	{
	public:
		/// Created without input data; the location says what to read.
		static bool createCompatible(const DataList& data, Algorithm** out);
		static bool supportsLocation(const std::string& location);

		void compute() override;
		OwningDataList takeOutput() override;

	private:
		OwningDataList m_output;
	};

	/// Registers the algorithm factory "Dicom" with the reader (called by the host's DICOM library at start-up).
	void registerDicomAlgorithms();
}
