#pragma once
// The host program and its data files: reading them as inputs, writing image sets into them, and
// the commands "save" (any readable inputs into one data file) and "info" (what files hold).
// Which blocks a data file can hold depends on the loaded plug-ins: projection sets, for example,
// are read and written with their geometry only while the CT plug-in is loaded.
#include "host/app/CommandLine.h"
#include "host/lib/Data.h"
#include "host/lib/Progress.h"

#include <string>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::App
{
	/// Whether the file starts like a data file (whatever its name).
	bool isDataFile(const std::string& path);
	/// Appends every object of the data file; false with an error printed when it cannot be read
	/// or the progress is cancelled.
	bool loadDataFile(const std::string& path, OwningDataList& out, Progress& progress);
	/// Writes the image sets into one data file (through a temporary file, so a failure or
	/// cancellation leaves an existing file alone); false with an error printed when it fails.
	/// With `shownAs`, messages name that path in place of `path` (a staged output's target).
	bool saveDataFile(const std::string& path, const std::vector<const Data*>& data, Progress& progress, const std::string& shownAs = {});

	/// Writes one image set as NRRD or PNG, chosen by the name's extension; false with an error printed.
	bool saveImageFile(const std::string& path, const SharedImageSet& set, const std::string& shownAs = {}, Progress* progress = nullptr);

	/// `kestrion save --input FILE... --output FILE`.
	int saveInputs(const CommandLine& line, Progress& progress);
	/// `kestrion info --input FILE...`.
	int describeInputs(const CommandLine& line, Progress& progress);
}
