#include "host/lib/DataComponent.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

namespace Kestrion
{
	void logCloneRefused(const std::string& id)
	{
		Log::log(Log::Error, "DataComponent", "Cannot clone data component '" + id + "': its class does not override clone.");
	}

	bool equalConfigurations(const DataComponentBase& a, const DataComponentBase& b)
	{
		Properties pa, pb;
		a.configuration(&pa);
		b.configuration(&pb);
		return pa == pb;
	}
}
