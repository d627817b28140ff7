#pragma once
// Creates the editing panel (controller) for an algorithm the host shows. The panels themselves
// are Qt widgets of the host's GUI library (host/gui); this interface needs no Qt.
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

		/// A new controller for the algorithm, owned by the caller, or null when this factory has none.
		virtual AlgorithmController* create(Algorithm* algorithm) const = 0;
	};
}
