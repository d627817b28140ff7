/*
 * Wraps DicomLoader as a host algorithm: compute loads the location, logs what went wrong and
 * fills the output only on success, and takeOutput then hands the sets over.
 */
#include "host/dicom/DicomLoaderAlgorithm.h"

#include "host/core/Log.h"
#include "host/dicom/DicomLoader.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::Dicom
{
	// Accepts only an empty data list. With a null out it just answers the question; otherwise out
	// receives a newly allocated object.
	bool DicomLoaderAlgorithm::createCompatible(const DataList& data, Algorithm** out)
	{
		if (!data.empty())
			return false;
		if (out)
			*out = new DicomLoaderAlgorithm();
		return true;
	}

	bool DicomLoaderAlgorithm::supportsLocation(const std::string& location) { return DicomLoader::isDicomLocation(location); }

	void DicomLoaderAlgorithm::compute()
	{
		LoadResult result = DicomLoader::loadPath(location());
		for (const auto& w : result.warnings)
			Log::log(Log::Warning, "DICOM", location() + ": " + w);
		if (!result.ok())
		{
			Log::log(Log::Error, "DICOM", "Cannot load " + location() + ": " + result.error);
			m_status = Error;
			return;
		}
		for (auto& set : result.sets)
			m_output.add(std::move(set));
		m_status = Success;
	}

	// The exchange leaves an empty list behind, so a second call returns nothing until compute
	// runs again.
	OwningDataList DicomLoaderAlgorithm::takeOutput() { return std::exchange(m_output, {}); }

	void registerDicomAlgorithms()
	{
		auto factory = std::make_unique<AlgorithmFactory>("Dicom", false);
		factory->registerAlgorithm<DicomLoaderAlgorithm>("DicomLoader", "IO;DICOM");
		FactoryRegistry::algorithmFactories().add(std::move(factory));
	}
}
