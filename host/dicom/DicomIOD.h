#pragma once
// Objects that read one kind of DICOM object (an information object definition) into an image
// set. The loader (DicomLoader.h) drives them: loadFrames lists the frames of each object,
// sortAndGroupFrames (of the series' first object, over the frames of all objects) decides the
// images and their order, loadFrameData decodes each frame, and loadFrameProperties is called
// once per image, in image order, with all images already in the set.
#include "host/dicom/DicomModule.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Kestrion
{
	class MemImage;
	class SharedImageSet;
}

namespace Kestrion::Dicom
{
	class IOD;

	/// One frame of an object's pixel data and the image it ends up in.
	struct FrameDescriptor
	{
		/// The object that read the frame (not owned).
		IOD* owner = nullptr;
		/// Frame number inside the owner's pixel data.
		int frameNumber = 0;
		/// Placement of the frame, applied by loadFrameProperties while the flag is set.
		Eigen::Matrix4d frameMatrix = Eigen::Matrix4d::Identity();
		bool hasFrameMatrix = false;
		/// The frame's image index in the set being built (-1 until the loader assigns it).
		int indexInSet = -1;
	};

	using FrameGroup = std::vector<FrameDescriptor>;

	class IOD : public ModuleList, public ElementList, public ErrorRecorder
	{
	public:
		/// The data set is the caller's and must outlive the object.
		IOD(DcmDataset& dataset, std::string sopClassUid);
		~IOD() override;

		DcmItem* dataset() const override;
		DcmDataset& dataSet() const { return m_dataset; }
		const std::string& sopClassUid() const { return m_sopClassUid; }

		/// Module errors become the object's.
		void addModule(Module* module) override;

		/// Frames of the object; none when its pixel data cannot be read (with an error recorded).
		virtual std::vector<FrameDescriptor> loadFrames();
		/// One group per image, each holding the frames stacked into it; the base makes one image
		/// per frame, in the order given.
		virtual std::vector<FrameGroup> sortAndGroupFrames(const std::vector<FrameDescriptor>& frames) const;
		/// The pixels of one frame of this object; null (with an error recorded) when they cannot be read.
		virtual std::unique_ptr<MemImage> loadFrameData(const FrameDescriptor& frame);
		/// Called once per image of the set, after every image is in it.
		virtual void loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set);
		/// Lets the object's own elements and modules report missing and invalid values.
		virtual void checkErrors(bool onlyInvalid) const;

	private:
		DcmDataset& m_dataset;
		std::string m_sopClassUid;
	};

	/// Objects whose pixel data holds (Number of Frames) frames of Rows x Columns single-sample
	/// pixels of 8, 16 or 32 bits, uncompressed. Their frames are checked against the pixel data
	/// before any is listed, so a declared size larger than the data lists no frame.
	class MultiFrameImageIOD : public IOD
	{
	public:
		using IOD::IOD;

		std::vector<FrameDescriptor> loadFrames() override;
		std::unique_ptr<MemImage> loadFrameData(const FrameDescriptor& frame) override;
		/// Sets the image's pixel spacing from Pixel Spacing, or else Imager Pixel Spacing.
		void loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set) override;

	private:
		struct PixelLayout;
		/// The layout of the pixel data, or an error text.
		bool pixelLayout(PixelLayout& layout, std::string& error) const;
	};

	/// Enhanced multi-frame objects: each frame is placed by its frame matrix.
	class EnhancedMultiFrameImageIOD : public MultiFrameImageIOD
	{
	public:
		using MultiFrameImageIOD::MultiFrameImageIOD;

		std::vector<FrameDescriptor> loadFrames() override;
		void loadFrameProperties(const FrameDescriptor& frame, SharedImageSet& set) override;
	};
}
