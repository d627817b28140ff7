#pragma once
// The algorithm factory "CT": every algorithm of the plug-in, registered in menu order.
#include "host/lib/AlgorithmFactory.h"

namespace Kestrion::CT
{
	class CTAlgorithmFactory : public AlgorithmFactory
	{
	public:
		CTAlgorithmFactory();
	};
}
