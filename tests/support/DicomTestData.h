#pragma once
// DICOM objects built with DCMTK for the tests: image objects of a storage class with known
// pixels, attributes of any VR (private ones without a creator), and files written in explicit
// VR little endian.
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dctagkey.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kestrion::Test::DicomData
{
	/// An object of the storage class with `frames` frames of width x height unsigned 16-bit
	/// pixels; pixel (x, y) of frame f holds pixelValue(firstFrame + f, x, y). Series and modality are fixed
	/// so that objects made in one test form one series.
	std::unique_ptr<DcmFileFormat> image(const std::string& sopClassUid, int width, int height, int frames = 1, int firstFrame = 0);
	inline std::uint16_t pixelValue(int frame, int x, int y) { return std::uint16_t(frame * 1000 + y * 7 + x); }

	/// Puts an attribute of the given VR from its text (values separated by backslashes).
	void put(DcmItem& item, const DcmTagKey& tag, DcmEVR vr, const std::string& text);
	/// Puts an OB (or OW, padded to an even count) attribute holding these bytes.
	void putBytes(DcmItem& item, const DcmTagKey& tag, const std::string& bytes, DcmEVR vr = EVR_OB);
	/// Puts an OB attribute holding little-endian single-precision floats.
	void putFloats(DcmItem& item, const DcmTagKey& tag, const std::vector<float>& values);
	/// Appends an item to the sequence (created when missing) and returns it.
	DcmItem& appendItem(DcmItem& item, const DcmTagKey& sequence);

	/// Writes the object in explicit VR little endian; false on failure.
	bool save(DcmFileFormat& file, const std::string& path);
	/// The bytes of the file `save` writes.
	std::vector<std::uint8_t> bytes(DcmFileFormat& file);
}
