#include "host/lib/IoAlgorithm.h"

#include "host/core/Settings.h"

namespace Kestrion
{
	void IoAlgorithm::configureFromGlobalSettings()
	{
		if (const Properties* settings = Settings::global().subProperties("IoAlgorithm"))
			configure(settings);
	}
}
