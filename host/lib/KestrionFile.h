#pragma once
// The host data file: a header followed by one block per data object.
//
//   file   = "KESTRIONDATA" (12 bytes), u32 format version (1), u32 block count, blocks
//   block  = u32 type, u32 block version, u64 payload length, payload
//   payload of an image set = host part, then the claiming plug-in's part (nothing for type 1)
//   host part = name, modality, set properties (XML), selected indices, frames, set components
//   frame  = descriptor, image-to-world matrix, optional time stamp, pixel bytes, frame components
//   component = id and its configuration as properties XML; re-created by id on loading
//
// Integers are little-endian, doubles IEEE-754 little-endian, texts a u32 length and the bytes.
// Every count and length read is checked against what remains of its block, so a damaged file
// fails to load with an error and never allocates or reads beyond its data. A file either loads
// completely or not at all.
//
// Image sets nobody claims are saved as type 1. Set components that the plug-in's loadInstance
// already attached to a new object are left to that plug-in; every other saved component is
// re-created through the data-component factory (unknown ids are skipped with a warning).
#include "host/lib/KestrionFilePlugin.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrion
{
	class Data;
	class Progress;

	class KestrionFile
	{
	public:
		/// Block type of image sets saved by the host alone.
		static constexpr unsigned kImageSetBlock = 1;

		/// Hands a plug-in to the host, which keeps it until the plug-in library that added it
		/// retires (for the host's own plug-ins: to the end of the process); the pointer is left
		/// empty. Plug-ins are asked in the order they were added.
		static void addPlugin(std::unique_ptr<KestrionFilePlugin>& plugin);
		static size_t pluginCount();

		/// Saves the objects (image sets only) through a temporary file and a rename, so that a
		/// failed save leaves an existing file unchanged. False with `error` set on failure.
		/// Loading and saving show their progress through `progress` and stop, with the error
		/// "cancelled", when it is cancelled.
		static bool save(const std::string& path, const std::vector<const Data*>& data, Progress* progress = nullptr, std::string* error = nullptr);
		/// Loads every object of the file; an empty result with `error` set when any block fails.
		static std::vector<std::unique_ptr<Data>> load(const std::string& path, Progress* progress = nullptr, std::string* error = nullptr);

		/// The same on streams.
		static bool write(std::ostream& out, const std::vector<const Data*>& data, Progress* progress = nullptr, std::string* error = nullptr);
		static std::vector<std::unique_ptr<Data>> read(std::istream& in, Progress* progress = nullptr, std::string* error = nullptr);
	};
}
