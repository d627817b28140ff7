#pragma once
// The host's image export and import: image sets to and from NRRD (with the side files that
// plug-ins keep beside them, see host/lib/ImageSideFiles.h) and to PNG, the writer chosen by the
// file name's extension.
#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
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
		static std::vector<std::string> save(const std::string& path, const SharedImageSet& set, std::string* error = nullptr);
		/// Reads a PNG image (a file name ending in .png, see PngFile::load), or an NRRD file and the
		/// plug-ins' side files beside it; null with `error` set.
		static std::unique_ptr<SharedImageSet> load(const std::string& path, std::string* error = nullptr);
	};
}
