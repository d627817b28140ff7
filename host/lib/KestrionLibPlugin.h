#pragma once
// Base of plug-ins built on the host's data library: they hand their factories to the host.
#include "host/core/PluginBase.h"
#include "host/lib/AlgorithmControllerFactory.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataAnnotationFactory.h"

#include <memory>

namespace Kestrion
{
	class KestrionLibPlugin : public PluginBase
	{
	public:
		/// The host takes every non-null factory out of its pointer and keeps it; whatever stays in
		/// a pointer still belongs to the caller.
		void registerFactories(std::unique_ptr<AlgorithmFactory>& algorithms, std::unique_ptr<AlgorithmControllerFactory>& controllers, std::unique_ptr<DataAnnotationFactory>& annotations);
	};
}
