/*
 * Moves each non-null factory into the matching host registry; null pointers are skipped, so a
 * plug-in may offer any subset of the three kinds.
 */
#include "host/lib/KestrionLibPlugin.h"

#include "host/lib/FactoryRegistry.h"

namespace Kestrion
{
	void KestrionLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory>& algorithms, std::unique_ptr<AlgorithmControllerFactory>& controllers, std::unique_ptr<DataAnnotationFactory>& annotations)
	{
		if (algorithms)
			FactoryRegistry::algorithmFactories().add(std::move(algorithms));
		if (controllers)
			FactoryRegistry::controllerFactories().add(std::move(controllers));
		if (annotations)
			FactoryRegistry::annotationFactories().add(std::move(annotations));
	}
}
