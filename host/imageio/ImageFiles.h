#pragma once
// The host's image export and import: image sets to and from NRRD (with the side files that
// plug-ins keep beside them, see host/lib/ImageSideFiles.h) and to PNG, the writer chosen by the
// file name's extension.
//
// Writes are cancellable: they go to a temporary file in blocks, ask their progress before each
// block and before the file takes its name, and a cancelled write removes its temporary and fails
// with "cancelled", leaving whatever was there before. A write given no progress asks the
// program's (setProgramProgress), so that Ctrl-C or a termination request stops a write its
// caller did not hand a progress to.
#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	class Progress;
	class SharedImageSet;

	class ImageFiles
	{
	public:
		enum class Format
		{
			None, ///< not an image file name of this host
			Nrrd, ///< ".nrrd"
			Png   ///< ".png"
		};
		/// The format a file name asks for (extension, any case).
		static Format formatOfName(const std::string& path);

		/// Writes the set in the format of the name and lets the plug-ins write their side files;
		/// the files written, empty with `error` set on failure.
		static std::vector<std::string> save(const std::string& path, const SharedImageSet& set, std::string* error = nullptr, Progress* progress = nullptr);
		/// Reads a PNG image (a file name ending in .png, see PngFile::load), or an NRRD file and the
		/// plug-ins' side files beside it; null with `error` set.
		static std::unique_ptr<SharedImageSet> load(const std::string& path, std::string* error = nullptr);

		/// The progress of the program (null for none), which writes given no progress of their own
		/// show and obey; the host program sets its console progress, whose cancellation the stop
		/// signals set. Not owned: the caller clears it before the progress goes.
		static void setProgramProgress(Progress* progress);
		/// `progress` when not null, else the program's.
		static Progress* progressOr(Progress* progress);
	};
}
