#pragma once
// The factories the host owns: those that plug-ins hand over at start-up, each dropped again when
// its plug-in is retired (see host/core/PluginRegistrations.h).
#include "host/core/PluginOwnedList.h"
#include "host/lib/AlgorithmControllerFactory.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataAnnotationFactory.h"

#include <memory>

namespace Kestrion::FactoryRegistry
{
	PluginOwnedList<std::unique_ptr<AlgorithmFactory>>& algorithmFactories();
	PluginOwnedList<std::unique_ptr<AlgorithmControllerFactory>>& controllerFactories();
	PluginOwnedList<std::unique_ptr<DataAnnotationFactory>>& annotationFactories();

	/// The descriptor of a full algorithm id ("CT.Reconstruction") in any registered factory.
	const AlgorithmFactory::Descriptor* findAlgorithm(const std::string& id);
	/// The algorithm of that full id created on the list by the first factory that knows the id;
	/// null when none does or it does not accept the list.
	std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data);
	/// A new controller of the algorithm from the first controller factory that makes one (asked in
	/// registration order), owned by the caller; null when none does or the algorithm is null.
	AlgorithmController* createAlgorithmController(Algorithm* algorithm);
}
