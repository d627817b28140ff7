#include "tests/support/DicomTestData.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace Kestrion::Test::DicomData
{
	std::unique_ptr<DcmFileFormat> image(const std::string& sopClassUid, int width, int height, int frames, int firstFrame)
	{
		auto file = std::make_unique<DcmFileFormat>();
		DcmDataset& ds = *file->getDataset();
		ds.putAndInsertString(DCM_SOPClassUID, sopClassUid.c_str());
		char uid[100];
		ds.putAndInsertString(DCM_SOPInstanceUID, dcmGenerateUniqueIdentifier(uid, SITE_INSTANCE_UID_ROOT));
		ds.putAndInsertString(DCM_SeriesInstanceUID, "1.2.826.0.1.3680043.2.1125.99.1");
		ds.putAndInsertString(DCM_Modality, "XA");
		ds.putAndInsertUint16(DCM_Rows, Uint16(height));
		ds.putAndInsertUint16(DCM_Columns, Uint16(width));
		ds.putAndInsertUint16(DCM_SamplesPerPixel, 1);
		ds.putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
		ds.putAndInsertUint16(DCM_BitsAllocated, 16);
		ds.putAndInsertUint16(DCM_BitsStored, 16);
		ds.putAndInsertUint16(DCM_HighBit, 15);
		ds.putAndInsertUint16(DCM_PixelRepresentation, 0);
		if (frames > 1)
			ds.putAndInsertString(DCM_NumberOfFrames, std::to_string(frames).c_str());
		std::vector<Uint16> pixels(size_t(width) * height * frames);
		for (int f = 0; f < frames; ++f)
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
					pixels[(size_t(f) * height + y) * width + x] = pixelValue(firstFrame + f, x, y);
		ds.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
		return file;
	}

	void put(DcmItem& item, const DcmTagKey& tag, DcmEVR vr, const std::string& text)
	{
		DcmElement* element = nullptr;
		if (DcmItem::newDicomElementWithVR(element, DcmTag(tag, vr)).bad() || !element)
			return;
		element->putString(text.c_str());
		item.insert(element, OFTrue);
	}

	void putBytes(DcmItem& item, const DcmTagKey& tag, const std::string& bytes, DcmEVR vr)
	{
		DcmElement* element = nullptr;
		if (DcmItem::newDicomElementWithVR(element, DcmTag(tag, vr)).bad() || !element)
			return;
		if (vr == EVR_OW)
		{
			std::string even = bytes;
			if (even.size() % 2)
				even.push_back('\0');
			std::vector<Uint16> words(even.size() / 2);
			std::memcpy(words.data(), even.data(), even.size());
			element->putUint16Array(words.data(), static_cast<unsigned long>(words.size()));
		}
		else
			element->putUint8Array(reinterpret_cast<const Uint8*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
		item.insert(element, OFTrue);
	}

	void putFloats(DcmItem& item, const DcmTagKey& tag, const std::vector<float>& values)
	{
		std::string bytes(values.size() * 4, '\0');
		std::memcpy(bytes.data(), values.data(), bytes.size());
		putBytes(item, tag, bytes);
	}

	DcmItem& appendItem(DcmItem& item, const DcmTagKey& sequence)
	{
		DcmItem* added = nullptr;
		item.findOrCreateSequenceItem(sequence, added, -2);
		return *added;
	}

	bool save(DcmFileFormat& file, const std::string& path) { return file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good(); }

	std::vector<std::uint8_t> bytes(DcmFileFormat& file)
	{
		char name[] = "/tmp/kestrion-dicom-XXXXXX";
		const int fd = ::mkstemp(name);
		if (fd < 0)
			return {};
		::close(fd);
		std::vector<std::uint8_t> out;
		if (save(file, name))
		{
			std::ifstream in(name, std::ios::binary);
			out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
		}
		std::remove(name);
		return out;
	}
}
