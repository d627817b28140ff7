#pragma once
// The host program and its data files: reading them as inputs, writing image sets into them, and
// the commands "save" (any readable inputs into one data file) and "info" (what files hold).
// Which blocks a data file can hold depends on the loaded plug-ins: projection sets, for example,
// are read and written with their geometry only while the CT plug-in is loaded.
#include "host/app/CommandLine.h"
#include "host/lib/Data.h"

#include <string>

namespace Kestrion::App
{
	/// Whether the file starts like a data file (whatever its name).
	bool isDataFile(const std::string& path);
	/// Appends every object of the data file; false with an error printed when it cannot be read.
	bool loadDataFile(const std::string& path, OwningDataList& out);
	/// Writes the image sets into one data file (through a temporary file, so a failure leaves an
	/// existing file alone); false with an error printed when any object is not an image set.
	bool saveDataFile(const std::string& path, const std::vector<const Data*>& data);

	/// `kestrion save --input FILE... --output FILE`.
	int saveInputs(const CommandLine& line);
	/// `kestrion info --input FILE...`.
	int describeInputs(const CommandLine& line);
}
