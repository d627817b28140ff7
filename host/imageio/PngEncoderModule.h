#pragma once
// The contract between the PNG writer and reader and the module that encodes and decodes PNG bytes.
//
// Why a module: the image codec library that encodes PNG brings about a hundred and thirty shared
// libraries with it (GDAL, OpenEXR, HEIF, ...). Linked into the image-file library they were loaded,
// and their symbols bound, at the start of every process that can write any image file, although
// few ever write a PNG. The module is loaded on the first PNG written. It lies in a folder of its
// own beside the library: the program's plug-in search opens every library in the program's folder
// to ask whether it is a plug-in, and opening the module there cost every start a fifth of a second.
#include <cstddef>
#include <string>
#include <vector>

namespace Kestrion::PngEncoderModule
{
	/// Interleaved pixels, rows top first, colour channels in blue-green-red(-alpha) order.
	struct Pixels
	{
		int width = 0;
		int height = 0;
		int channels = 0;
		/// 16-bit samples when true, else 8-bit.
		bool wide = false;
		const void* data = nullptr;
	};

	/// Encodes `pixels` into `bytes`; false with `error` set when the encoder fails.
	using EncodeFunction = bool (*)(const Pixels& pixels, std::vector<unsigned char>& bytes, std::string& error);

	/// Decoded pixels: interleaved, rows top first, colour channels in blue-green-red(-alpha)
	/// order, 16-bit samples when `wide`.
	struct Decoded
	{
		int width = 0;
		int height = 0;
		int channels = 0;
		bool wide = false;
		std::vector<unsigned char> data;
	};

	/// Decodes PNG `bytes` (at most `maxPixels` pixels) into `decoded` as stored, 8 or 16 bits,
	/// grey or colour; false with `error` set when they are no PNG the decoder reads.
	using DecodeFunction = bool (*)(const std::vector<unsigned char>& bytes, long long maxPixels, Decoded& decoded, std::string& error);

	/// The module's folder (beside the image-file library), its file there, and its entry points.
	inline constexpr const char* kFolder = "codec";
	inline constexpr const char* kFileName = "libKestrionPngEncoder.so";
	inline constexpr const char* kEntryPoint = "kestrionEncodePng";
	inline constexpr const char* kDecodeEntryPoint = "kestrionDecodePng";
}
