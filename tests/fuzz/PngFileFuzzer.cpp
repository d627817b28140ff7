// PNG images of the host's image import: a header never buys more than the stated limit, and
// whatever loads keeps its stored values through a save and a second load.
#include "host/imageio/PngFile.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/fuzz/FuzzTarget.h"

#include <cstring>

KESTRION_FUZZ_TARGET(pngFile)
{
	using namespace Kestrion;
	const std::string folder = Fuzz::scratchFolder();
	Fuzz::writeFile(folder + "/in.png", std::string_view(reinterpret_cast<const char*>(p_data), p_size));
	std::string error;
	auto set = PngFile::load(folder + "/in.png", &error);
	if (!set)
	{
		Fuzz::check(!error.empty(), "a refused file comes with a reason");
		return 0;
	}
	Fuzz::check(set->size() == 1, "one image is one frame");
	const MemImage* image = set->mem(0);
	Fuzz::check(image && image->descriptor().isValid(), "the frame is a valid image");
	Fuzz::check(std::int64_t(image->width()) * image->height() <= PngFile::kMaxPixels, "the frame keeps to the pixel limit");
	Fuzz::check(image->channels() >= 1 && image->channels() <= 4, "grey or colour");
	// Only unsigned 8- and 16-bit frames come back as stored, so these round-trip exactly.
	const std::vector<std::string> written = PngFile::save(folder + "/out.png", *set, &error);
	Fuzz::check(written.size() == 1, "a loaded frame can be saved");
	auto again = PngFile::load(written.front(), &error);
	Fuzz::check(again && again->size() == 1, "a saved frame loads again");
	const MemImage* second = again->mem(0);
	Fuzz::check(second->byteSize() == image->byteSize() && second->channels() == image->channels() &&
			std::memcmp(second->rawData(), image->rawData(), size_t(image->byteSize())) == 0,
		"a saved frame keeps its values");
	return 0;
}
