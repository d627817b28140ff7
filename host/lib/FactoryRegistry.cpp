#include "host/lib/FactoryRegistry.h"

namespace Kestrion::FactoryRegistry
{
	PluginOwnedList<std::unique_ptr<AlgorithmFactory>>& algorithmFactories()
	{
		static PluginOwnedList<std::unique_ptr<AlgorithmFactory>> list("algorithm factories");
		return list;
	}

	PluginOwnedList<std::unique_ptr<AlgorithmControllerFactory>>& controllerFactories()
	{
		static PluginOwnedList<std::unique_ptr<AlgorithmControllerFactory>> list("controller factories");
		return list;
	}

	PluginOwnedList<std::unique_ptr<DataAnnotationFactory>>& annotationFactories()
	{
		static PluginOwnedList<std::unique_ptr<DataAnnotationFactory>> list("data-annotation factories");
		return list;
	}

	const AlgorithmFactory::Descriptor* findAlgorithm(const std::string& id)
	{
		for (const auto& item : algorithmFactories().items())
			if (const auto* d = item.value->algorithmDescriptor(id))
				return d;
		return nullptr;
	}

	std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data)
	{
		for (const auto& item : algorithmFactories().items())
			if (item.value->algorithmDescriptor(id))
				return item.value->instantiateAlgorithm(id, data);
		return nullptr;
	}

	AlgorithmController* createAlgorithmController(Algorithm* algorithm)
	{
		if (!algorithm)
			return nullptr;
		for (const auto& item : controllerFactories().items())
			if (AlgorithmController* controller = item.value->create(algorithm))
				return controller;
		return nullptr;
	}
}
