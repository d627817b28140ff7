/*
 * Compares a requested byte count with the lower of physical memory and the address-space limit,
 * and words the refusal when it does not fit.
 */
#include "host/core/MemoryBudget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Kestrion::MemoryBudget
{
	double usableBytes()
	{
		const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
		double bytes = pages > 0 && pageSize > 0 ? double(pages) * double(pageSize) : 0.0;
		rlimit limit{};
		if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
			bytes = bytes > 0.0 ? std::min(bytes, double(limit.rlim_cur)) : double(limit.rlim_cur);
		return bytes;
	}

	// Units are decimal, and megabytes round up: 1.2e6 bytes read as 2 MB, 12.4e9 as 12 GB.
	std::string bytesText(double bytes)
	{
		char text[64];
		if (bytes >= 10e9)
			std::snprintf(text, sizeof(text), "%.0f GB", bytes / 1e9);
		else if (bytes >= 1e9)
			std::snprintf(text, sizeof(text), "%.1f GB", bytes / 1e9);
		else
			std::snprintf(text, sizeof(text), "%.0f MB", std::ceil(bytes / 1e6));
		return text;
	}

	std::optional<std::string> shortfall(double bytes, const std::string& what)
	{
		const double usable = usableBytes();
		// Tested first because a NaN compares false with everything and an infinite size would
		// pass when the usable memory is unknown.
		if (!std::isfinite(bytes))
			return what + " is too large to be held in memory";
		if (usable <= 0.0 || bytes <= usable)
			return std::nullopt;
		return what + " needs " + bytesText(bytes) + ", more than the memory available to this program (" + bytesText(usable) + ")";
	}
}
