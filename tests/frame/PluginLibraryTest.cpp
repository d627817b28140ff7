// How libKestrionCT finds libKestrionPython at run time: as a needed library, searched beside the
// plug-in and up to two folders above it, so that the two can be installed in neighbouring folders.
#include "frame/CTPlugin.h"

#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
	struct DynamicSection
	{
		std::vector<std::string> needed;
		std::string runPath;
	};

	/// The needed libraries and run-time search path of the loaded library that defines `symbol`.
	DynamicSection dynamicSectionOf(const void* symbol)
	{
		DynamicSection out;
		Dl_info info{};
		if (!dladdr(symbol, &info) || !info.dli_fname)
			return out;
		void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
		link_map* map = nullptr;
		if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
			return out;
		const char* strings = nullptr;
		for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
			if (d->d_tag == DT_STRTAB)
				strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
		for (const ElfW(Dyn)* d = map->l_ld; strings && d->d_tag != DT_NULL; ++d)
		{
			if (d->d_tag == DT_NEEDED)
				out.needed.emplace_back(strings + d->d_un.d_val);
			if (d->d_tag == DT_RUNPATH || d->d_tag == DT_RPATH)
				out.runPath = strings + d->d_un.d_val;
		}
		dlclose(handle);
		return out;
	}

	TEST(PluginLibrary, NeedsThePythonPluginAndSearchesBesideAndAboveItself)
	{
		const auto section = dynamicSectionOf(reinterpret_cast<const void*>(&Kestrion::CT::CTPlugin::id));
		EXPECT_NE(std::find(section.needed.begin(), section.needed.end(), "libKestrionPython.so"), section.needed.end());
		EXPECT_TRUE(section.runPath.starts_with("$ORIGIN:$ORIGIN/..:$ORIGIN/../..")) << section.runPath;
	}
}
