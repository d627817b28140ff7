// NRRD image files of the host's image import: the header's sizes never buy more memory than the
// data can hold, and whatever loads saves and loads again unchanged.
#include "host/imageio/NrrdFile.h"
#include "host/lib/SharedImageSet.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstring>

KESTRION_FUZZ_TARGET(nrrdFile)
{
	using namespace Kestrion;
	const std::string folder = Fuzz::scratchFolder();
	Fuzz::writeFile(folder + "/in.nrrd", std::string_view(reinterpret_cast<const char*>(p_data), p_size));
	std::string error;
	auto set = NrrdFile::load(folder + "/in.nrrd", &error);
	if (!set)
	{
		Fuzz::check(!error.empty(), "a refused file comes with a reason");
		return 0;
	}
	std::int64_t bytes = 0;
	for (int i = 0; i < set->size(); ++i)
	{
		Fuzz::check(set->get(i)->descriptor().isValid(), "every frame is a valid image");
		bytes += set->mem(i)->byteSize();
	}
	// Compressed data expands at most about a thousandfold.
	Fuzz::check(set->size() > 0 && bytes <= 1100 * static_cast<std::int64_t>(p_size), "the pixels fit the file");
	Fuzz::check(NrrdFile::save(folder + "/out.nrrd", *set, &error), "a loaded set can be saved");
	auto again = NrrdFile::load(folder + "/out.nrrd", &error);
	Fuzz::check(again && again->size() == set->size(), "a saved set loads again");
	for (int i = 0; i < set->size(); ++i)
		Fuzz::check(again->mem(i)->byteSize() == set->mem(i)->byteSize() &&
				std::memcmp(again->mem(i)->rawData(), set->mem(i)->rawData(), size_t(set->mem(i)->byteSize())) == 0,
			"a saved set keeps its pixels");
	return 0;
}
