#pragma once
// Which loader reads a DICOM object, and which image set receives it. Libraries register a
// container factory (an image set fitting the object's storage class, or null to leave the choice
// to others) and loader factories (a loader object for the storage class, or null).
#include "host/core/PluginOwnedList.h"
#include "host/dicom/DicomIOD.h"
#include "host/core/StringUtils.h"

#include <functional>
#include <memory>
#include <string>

class DcmDataset;

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::Dicom
{
	namespace DefaultValidators
	{
		// Every source that includes this header gets its own pair, built when its library loads.
		static const std::function<bool(const std::string&)> validatorStringNotEmpty = [](const std::string& text) { return !text.empty(); };
		static const std::function<bool(const std::string&)> validatorStringIsUID = [](const std::string& text) { return !text.empty() && String::trimCopy(text, "0123456789.").empty(); };
	}

	class IOD_Registry
	{
	public:
		/// A new (caller-owned) image set for the object, or null.
		using ContainerFactory = std::function<SharedImageSet*(DcmDataset& dataset, const std::string& sopClassUid)>;
		/// A new (caller-owned) loader for the object, or null when it is not for this storage class.
		using LoaderFactory = std::function<IOD*(DcmDataset& dataset, const std::string& sopClassUid)>;

		static void registerContainerFactory(ContainerFactory factory);
		/// Appends a loader factory that builds T(dataset, uid) for objects of exactly that SOP class.
		template <class T>
		static void registerLoaderIOD(const std::string& sopClassUid)
		{
			m_loaderFactories.add([sopClassUid](DcmDataset& dataset, const std::string& uid) -> IOD* { return uid == sopClassUid ? new T(dataset, uid) : nullptr; });
		}

		/// The first container that a registered factory makes for the object, or null.
		static std::unique_ptr<SharedImageSet> createContainer(DcmDataset& dataset, const std::string& sopClassUid);
		/// The first loader that a registered factory makes for the object, or null.
		static std::unique_ptr<IOD> createLoader(DcmDataset& dataset, const std::string& sopClassUid);
		static size_t containerFactoryCount();

		/// Loader factories in the order they were added; plug-ins may append to it directly.
		static PluginOwnedList<LoaderFactory> m_loaderFactories;

	private:
		static PluginOwnedList<ContainerFactory>& containerFactories();
	};
}
