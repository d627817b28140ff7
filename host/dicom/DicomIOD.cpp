/*
 * Turns a DICOM data set into frames and images and gathers the errors of its modules. The base
 * class supplies defaults that load nothing. For multi-frame images, loadFrames lists the frames,
 * loadFrameData copies one frame's pixels, and loadFrameProperties sets the spacing once the frame
 * has a place in an image set. The first two go through pixelLayout, which checks the header
 * against the stored bytes before any pixel is touched. The enhanced variant also applies a matrix
 * for each frame.
 */
#include "host/dicom/DicomIOD.h"

#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstring>

namespace Kestrion::Dicom
{
	// The data set is held by reference and must outlive this object.
	IOD::IOD(DcmDataset& dataset, std::string sopClassUid)
		: m_dataset(dataset)
		, m_sopClassUid(std::move(sopClassUid))
	{
	}

	IOD::~IOD() = default;

	DcmItem* IOD::dataset() const { return &m_dataset; }

	void IOD::addModule(Module* module)
	{
		ModuleList::addModule(module);
		// Errors that a module registers are repeated in this object's recorder. The handler
		// captures this, so a module must not report after the object is gone.
		module->registerErrorHandler([this](const Error& e) { registerError(e); });
	}

	std::vector<FrameDescriptor> IOD::loadFrames() { return {}; }

	std::vector<FrameGroup> IOD::sortAndGroupFrames(const std::vector<FrameDescriptor>& frames) const
	{
		// By default each frame forms a group of its own, in the order given.
		std::vector<FrameGroup> groups;
		groups.reserve(frames.size());
		for (const auto& f : frames)
			groups.push_back({f});
		return groups;
	}

	std::unique_ptr<MemImage> IOD::loadFrameData(const FrameDescriptor&) { return nullptr; }

	void IOD::loadFrameProperties(const FrameDescriptor&, SharedImageSet&) {}

	void IOD::checkErrors(bool onlyInvalid) const
	{
		// The object's own elements are checked first, then those of its modules.
		checkElements(*this, *this, onlyInvalid);
		for (const Module* m : modules())
			m->checkErrors(onlyInvalid);
	}

	// The result of pixelLayout. The data pointer refers to memory of the Pixel Data element, so
	// it is valid only while the data set keeps that element unchanged.
	struct MultiFrameImageIOD::PixelLayout
	{
		int rows = 0, columns = 0, frames = 1, bytesPerSample = 0;
		bool isSigned = false;
		const std::uint8_t* data = nullptr;
		// Widening the first factor makes the whole product 64-bit: 65535 x 65535 x 4 is
		// 17179344900, far beyond an int.
		std::int64_t frameBytes() const { return std::int64_t(rows) * columns * bytesPerSample; }
	};

	namespace
	{
		const DcmTagKey s_numberOfFrames(0x0028, 0x0008);

		int readUint16(DcmItem& item, const DcmTagKey& tag, int fallback)
		{
			Uint16 v = 0;
			return item.findAndGetUint16(tag, v, 0, OFFalse).good() ? int(v) : fallback;
		}

		PixelType pixelTypeOf(int bytes, bool isSigned)
		{
			switch (bytes)
			{
			case 1: return isSigned ? PixelType::Byte : PixelType::UByte;
			case 2: return isSigned ? PixelType::Short : PixelType::UShort;
			// Four bytes end up here, since pixelLayout admits only 1, 2 or 4 bytes per sample.
			default: return isSigned ? PixelType::Int : PixelType::UInt;
			}
		}
	}

	// On false, error holds the reason and layout may be only partly filled, so callers must not
	// use it.
	bool MultiFrameImageIOD::pixelLayout(PixelLayout& layout, std::string& error) const
	{
		DcmDataset& ds = dataSet();
		// A missing attribute reads as 0 and is refused below, which also keeps frameBytes() from
		// being zero when it is used as a divisor.
		layout.rows = readUint16(ds, DCM_Rows, 0);
		layout.columns = readUint16(ds, DCM_Columns, 0);
		if (layout.rows <= 0 || layout.columns <= 0)
			return error = "the image has no Rows or Columns", false;
		if (const int samples = readUint16(ds, DCM_SamplesPerPixel, 1); samples != 1)
			return error = "images of " + std::to_string(samples) + " samples per pixel are not supported", false;
		const int bits = readUint16(ds, DCM_BitsAllocated, 0);
		if (bits != 8 && bits != 16 && bits != 32)
			return error = "Bits Allocated " + std::to_string(bits) + " is not supported", false;
		layout.bytesPerSample = bits / 8;
		layout.isSigned = readUint16(ds, DCM_PixelRepresentation, 0) == 1;
		// A missing attribute leaves the default of one frame. A present one must parse, because
		// readValue sets its target to 0 on failure.
		if (ds.tagExists(s_numberOfFrames, OFFalse) && (!detail::readValue(&ds, s_numberOfFrames, layout.frames) || layout.frames < 1))
			return error = "Number of Frames is not a positive number", false;

		DcmElement* pixels = nullptr;
		if (ds.findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() || !pixels)
			return error = "the object has no Pixel Data", false;
		// Encapsulated data is stored as compressed fragments, to which the frame size and offsets
		// used here do not apply.
		if (DcmXfer(ds.getOriginalXfer()).isEncapsulated())
			return error = "compressed Pixel Data is not supported", false;
		// Compared by frames, so that no product of declared sizes can overflow.
		const std::int64_t held = pixels->getLength();
		// Two frames of 512 x 512 pixels at 2 bytes hold 1048576 bytes; divided by 524288 this
		// gives 2, so a declared count of 3 is refused. Rounding down lets extra bytes at the end
		// pass.
		if (held / layout.frameBytes() < layout.frames)
			return error = "the Pixel Data holds " + std::to_string(held) + " bytes, fewer than " + std::to_string(layout.frames) + " frame(s) of " + std::to_string(layout.columns) +
						   " x " + std::to_string(layout.rows) + " pixels need",
				   false;
		Uint8* bytes = nullptr;
		Uint16* words = nullptr;
		// OW data is fetched as words and viewed as bytes in the machine's order, so samples can
		// be copied without swapping.
		if (pixels->ident() == EVR_OW && pixels->getUint16Array(words).good())
			layout.data = reinterpret_cast<const std::uint8_t*>(words);
		else if (pixels->getUint8Array(bytes).good())
			layout.data = bytes;
		if (!layout.data)
			return error = "the Pixel Data cannot be read", false;
		return true;
	}

	std::vector<FrameDescriptor> MultiFrameImageIOD::loadFrames()
	{
		PixelLayout layout;
		std::string error;
		// A failure is recorded and gives an empty list; nothing is thrown.
		if (!pixelLayout(layout, error))
		{
			registerError({2, 1, error, DCM_PixelData});
			return {};
		}
		std::vector<FrameDescriptor> frames(size_t(layout.frames));
		for (int i = 0; i < layout.frames; ++i)
		{
			frames[size_t(i)].owner = this;
			// Frame numbers count from 0, as the offset in loadFrameData expects.
			frames[size_t(i)].frameNumber = i;
		}
		return frames;
	}

	std::unique_ptr<MemImage> MultiFrameImageIOD::loadFrameData(const FrameDescriptor& frame)
	{
		PixelLayout layout;
		std::string error;
		// The layout is worked out again for each frame, so no pointer into the data set is kept
		// between calls.
		if (!pixelLayout(layout, error))
			return registerError({2, 1, error, DCM_PixelData}), nullptr;
		// The descriptor comes from the caller, so its number is checked before it becomes an
		// offset.
		if (frame.frameNumber < 0 || frame.frameNumber >= layout.frames)
			return registerError({2, 1, "frame " + std::to_string(frame.frameNumber) + " is not in the Pixel Data", DCM_PixelData}), nullptr;
		auto image = MemImage::create(ImageDescriptor(pixelTypeOf(layout.bytesPerSample, layout.isSigned), layout.columns, layout.rows));
		if (!image)
			return registerError({2, 1, "the frame cannot be allocated", DCM_PixelData}), nullptr;
		// Frames lie one behind the other without gaps: with 524288 bytes per frame, frame 2
		// starts at byte 1048576.
		std::memcpy(image->rawData(), layout.data + layout.frameBytes() * frame.frameNumber, size_t(layout.frameBytes()));
		return image;
	}

	void MultiFrameImageIOD::loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set)
	{
		// A negative index is not looked up, and without an image there is nothing to set.
		SharedImage* image = frame.indexInSet >= 0 ? set.get(frame.indexInSet) : nullptr;
		if (!image)
			return;
		// Imager Pixel Spacing is consulted only when Pixel Spacing is absent or does not parse.
		// If the values read are not both positive, the image keeps its descriptor.
		Eigen::Vector2d spacing;
		// Both attributes give (row spacing, column spacing): the first is the distance between rows (y).
		if (detail::readValue(&dataSet(), DCM_PixelSpacing, spacing) || detail::readValue(&dataSet(), DCM_ImagerPixelSpacing, spacing))
			if (spacing.minCoeff() > 0.0)
			{
				ImageDescriptor d = image->descriptor();
				// The order is swapped to x, y: a stored "0.5\0.25" gives 0.25 in x and 0.5 in y.
				// The spacing in z is kept.
				d.spacing = Eigen::Vector3d(spacing[1], spacing[0], d.spacing[2]);
				d.isMetric = true;
				image->setDescriptor(d);
			}
	}

	std::vector<FrameDescriptor> EnhancedMultiFrameImageIOD::loadFrames()
	{
		auto frames = MultiFrameImageIOD::loadFrames();
		// Only the flag is set here; the matrix applied later is the one the descriptor holds when
		// loadFrameProperties runs.
		for (auto& f : frames)
			f.hasFrameMatrix = true;
		return frames;
	}

	void EnhancedMultiFrameImageIOD::loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set)
	{
		MultiFrameImageIOD::loadFrameProperties(frame, set);
		// The image is looked up again because the base method returns nothing, even when it found
		// no image.
		if (SharedImage* image = frame.indexInSet >= 0 ? set.get(frame.indexInSet) : nullptr; image && frame.hasFrameMatrix)
			image->setMatrixToWorld(frame.frameMatrix);
	}
}
