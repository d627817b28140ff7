#pragma once
// The process's resident memory as the kernel counts it, for benchmarks that report what a step
// holds; a software driver's textures and buffers count too.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Kestrion::Bench
{
	/// Resident memory in KiB: its peak ("VmHWM:") or its current size ("VmRSS:"); 0 when unknown.
	inline double residentKiB(const char* key)
	{
		std::FILE* f = std::fopen("/proc/self/status", "r");
		if (!f)
			return 0.0;
		char line[256];
		double kib = 0.0;
		const size_t length = std::strlen(key);
		while (std::fgets(line, sizeof line, f))
			if (std::strncmp(line, key, length) == 0)
				kib = std::atof(line + length + 1);
		std::fclose(f);
		return kib;
	}

	/// Makes the kernel count the peak resident memory from now on.
	inline void resetPeakMemory()
	{
		if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w"))
		{
			std::fputs("5", f);
			std::fclose(f);
		}
	}
}
