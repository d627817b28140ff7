#pragma once
// The host's DICOM load driver: parses DICOM files (or byte buffers), groups the objects into
// series and builds one image set per series through the registry's container and loader
// factories (IOD_Registry.h), driving the loader objects as DicomIOD.h describes. Objects of a
// storage class that no factory claims are read by the plain multi-frame image object.
//
// Input is untrusted: every size is checked against the bytes actually present before anything
// is allocated, and a file that cannot be read fails the whole load with a message naming it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class DcmFileFormat;

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::Dicom
{
	struct LoadResult
	{
		/// One set per series, in the order of the series' first file.
		std::vector<std::unique_ptr<SharedImageSet>> sets;
		/// Problems recorded by the loader objects (the load went on); each text once.
		std::vector<std::string> warnings;
		/// Why nothing was loaded; empty on success.
		std::string error;
		bool ok() const { return error.empty(); }
	};

	class DicomLoader
	{
	public:
		/// Parses a DICOM file held in memory (with or without the file meta header); null with
		/// `error` set when it is not a readable DICOM object.
		static std::unique_ptr<DcmFileFormat> parse(const std::uint8_t* data, size_t size, std::string& error);
		/// The same for a file: values beyond a few kilobytes stay in the file until they pass the
		/// check against the bytes it holds, so a declared length never buys memory of its own.
		static std::unique_ptr<DcmFileFormat> parseFile(const std::string& path, std::string& error);
		/// Loads one object held in memory (the entry point of fuzz targets).
		static LoadResult loadBuffer(const std::uint8_t* data, size_t size);
		/// Loads a file, or every DICOM file of a folder (files without the DICOM preamble are skipped there).
		static LoadResult loadPath(const std::string& path);
		/// Builds the image sets of parsed objects (not taken over; they must outlive the call).
		static LoadResult load(const std::vector<DcmFileFormat*>& files);

		/// Whether the path is a file that starts like a DICOM file (or ends in ".dcm"), or a folder holding one.
		static bool isDicomLocation(const std::string& path);
	};
}
