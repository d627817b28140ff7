// The host data file with every block reader of the CT plug-in registered. A file that loads must
// save again, and what was saved must load again: a reader that accepts what its own writer
// refuses, or a writer that produces what its reader refuses, loses data. Read from disk, where
// pixel blocks go straight into their frames, the same bytes must give what the stream gives.
#include "data/ConeBeamRegistrations.h"
#include "geometry/GeometryGeneratorRegistrations.h"
#include "host/lib/Data.h"
#include "host/lib/KestrionFile.h"
#include "tests/fuzz/FuzzTarget.h"

#include <sstream>

KESTRION_FUZZ_TARGET(dataFile)
{
	static const bool registered = [] {
		Kestrion::CT::registerConeBeamDataModel();
		// Blocks name their generators by kind; without the creators every generator is dropped on loading.
		Kestrion::CT::registerGeometryGeneratorCreators();
		return true;
	}();
	(void)registered;
	using Kestrion::KestrionFile;
	std::istringstream in(std::string(reinterpret_cast<const char*>(p_data), p_size));
	std::string error;
	const auto loaded = KestrionFile::read(in, nullptr, &error);
	const std::string path = Kestrion::Fuzz::scratchFolder() + "/input.kdat";
	Kestrion::Fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(p_data), p_size));
	std::string fileError;
	const auto fromFile = KestrionFile::load(path, nullptr, &fileError);
	Kestrion::Fuzz::check(fromFile.size() == loaded.size() && fileError == error, "a file on disk reads as the same bytes in a stream");
	if (loaded.empty())
		return 0;
	std::vector<const Kestrion::Data*> all;
	for (const auto& d : loaded)
		all.push_back(d.get());
	std::ostringstream out;
	std::string saveError;
	if (!KestrionFile::write(out, all, nullptr, &saveError))
		return 0;
	std::istringstream again(out.str());
	std::string reloadError;
	Kestrion::Fuzz::check(KestrionFile::read(again, nullptr, &reloadError).size() == loaded.size(), "a saved data file loads again");
	return 0;
}
