#include "host/lib/DataComponent.h"

#include "host/core/Properties.h"

namespace Kestrion
{
	bool equalConfigurations(const DataComponentBase& a, const DataComponentBase& b)
	{
		Properties pa, pb;
		a.configuration(&pa);
		b.configuration(&pb);
		return pa == pb;
	}
}
