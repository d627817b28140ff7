#pragma once
// 2-D frames and volume slices as PNG files, encoded through OpenCV; single PNG images read back
// as frames.
//
// Values: unsigned 8- and 16-bit images are written as stored (8- or 16-bit PNG); every other
// pixel type is mapped linearly from the smallest to the largest original value of the whole set
// onto 0..255, so that the slices of one volume share one grey scale (NaN becomes 0). Images with
// 3 or 4 channels become colour PNGs; other channel counts are refused.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kestrion
{
	class MemImage;
	class Progress;
	class SharedImageSet;

	class PngFile
	{
	public:
		/// Writes every 2-D frame, or every z-slice of every volume frame. One image goes to `path`;
		/// several go to "<stem>-0001.png", "<stem>-0002.png", ... beside it (frames first, then
		/// slices). Returns the files written; empty with `error` set on failure. Every file is
		/// written under a temporary name and renamed once all are complete; the write shows on
		/// `progress` (without one, the program's: ImageFiles::setProgramProgress) and, cancelled,
		/// stops before the next file or block and removes what it wrote ("cancelled").
		static std::vector<std::string> save(const std::string& path, const SharedImageSet& set, std::string* error = nullptr, Progress* progress = nullptr);
		/// Writes the central slice across `axis` (0: x, 1: y, 2: z) of the image, rows running
		/// along the next axes in order (y-z for x, x-z for y, x-y for z); false with `error` set.
		static bool saveCentralSlice(const std::string& path, const MemImage& image, int axis, std::string* error = nullptr, Progress* progress = nullptr);

		/// Largest file and image that load() reads: a frame of a detector, not a panorama. At most
		/// 2^25 pixels of up to four 16-bit samples, 256 MiB decoded, whatever the file's size:
		/// a few kilobytes of compressed zeros may declare that much.
		static constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t(1) << 30;
		static constexpr long long kMaxPixels = 1LL << 25;
		/// Reads one PNG image as one frame of stored values: 8-bit samples as unsigned 8-bit, 16-bit
		/// as unsigned 16-bit, grey as one channel, colour as three or four (red first), its
		/// Properties "filename" holding `path`. Null with `error` set for anything else, a file
		/// or image above the limits included.
		static std::unique_ptr<SharedImageSet> load(const std::string& path, std::string* error = nullptr);
	};
}
