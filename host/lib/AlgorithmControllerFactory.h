#pragma once
// Creates the editing panel (controller) for an algorithm the host is about to run. The host
// program has no panels; it runs algorithms with the settings given on its command line.
#include "host/lib/FactoryBase.h"

#include <memory>
#include <string>

namespace Kestrion
{
	class Algorithm;
	class AlgorithmController;

	class AlgorithmControllerFactory : public FactoryBase
	{
	public:
		using FactoryBase::FactoryBase;

		/// A controller for the algorithm known by `id`, or null when this factory has none.
		virtual AlgorithmController* createController(Algorithm* algorithm, const std::string& id) const = 0;
	};
}
