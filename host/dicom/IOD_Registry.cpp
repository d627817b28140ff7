/*
 * Keeps the factories for image containers and loader objects and asks them in list order. The
 * first one to return an object wins; null tells the loader to use its own default.
 */
#include "host/dicom/IOD_Registry.h"

#include "host/lib/SharedImageSet.h"

namespace Kestrion::Dicom
{
	PluginOwnedList<IOD_Registry::LoaderFactory> IOD_Registry::m_loaderFactories("DICOM loaders");

	PluginOwnedList<IOD_Registry::ContainerFactory>& IOD_Registry::containerFactories()
	{
		// Built on first use, so a factory can be registered during static initialisation of
		// another source file.
		static PluginOwnedList<ContainerFactory> list("DICOM container factories");
		return list;
	}

	void IOD_Registry::registerContainerFactory(ContainerFactory factory)
	{
		// An empty factory is dropped, as createContainer calls its entries without testing them.
		if (factory)
			containerFactories().add(std::move(factory));
	}

	std::unique_ptr<SharedImageSet> IOD_Registry::createContainer(DcmDataset& dataset, const std::string& sopClassUid)
	{
		for (const auto& item : containerFactories().items())
			if (SharedImageSet* set = item.value(dataset, sopClassUid))
				return std::unique_ptr<SharedImageSet>(set);
		return nullptr;
	}

	std::unique_ptr<IOD> IOD_Registry::createLoader(DcmDataset& dataset, const std::string& sopClassUid)
	{
		// The factory returns a raw pointer, and the caller becomes its owner.
		for (const auto& item : m_loaderFactories.items())
			if (IOD* loader = item.value(dataset, sopClassUid))
				return std::unique_ptr<IOD>(loader);
		return nullptr;
	}

	size_t IOD_Registry::containerFactoryCount() { return containerFactories().size(); }
}
