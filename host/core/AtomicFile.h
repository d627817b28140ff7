#pragma once
// Whole files, read and written with the reason of any failure.
//
// Writing goes through a temporary file beside the target and a rename, so a failed or cancelled
// write (a full disk, Ctrl-C) never leaves a half-written or emptied file behind. The replacement
// keeps the mode of the file it replaces (a new file gets the usual mode under the umask); when
// the path is a symbolic link, the file it points to is replaced and the link stays. A target
// that is not a regular file (a device such as /dev/null, a FIFO) cannot be replaced and is
// written directly.
//
// Reading refuses anything but a regular file before reading a byte, so that a FIFO or a device
// given as input never blocks the program.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Kestrion
{
	/// Told the bytes done and the total of a long read or write; returning false cancels it.
	using FileProgress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

	/// False with the reason in `error` ("cancelled" when `progress` stopped it).
	bool writeFileAtomically(const std::string& path, std::string_view content, std::string* error = nullptr, const FileProgress& progress = {});
	/// The whole content of a regular file; false with the reason in `error`.
	bool readWholeFile(const std::string& path, std::string& content, std::string* error = nullptr, const FileProgress& progress = {});
}
