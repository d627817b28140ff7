#include "io/DicomMultiFrameConeBeamIOD.h"

#include "data/ConeBeamUtils.h"
#include "host/lib/SharedImageSet.h"

namespace Kestrion::CT
{
	DicomMultiFrameConeBeamIOD::DicomMultiFrameConeBeamIOD(DcmDataset& dataset, const std::string& sopClassUid)
		: Dicom::EnhancedMultiFrameImageIOD(dataset, sopClassUid)
		, m_functionalGroups(*this, 0)
	{
	}

	DicomMultiFrameConeBeamIOD::~DicomMultiFrameConeBeamIOD() = default;

	std::vector<Dicom::FrameDescriptor> DicomMultiFrameConeBeamIOD::loadFrames()
	{
		std::vector<Dicom::FrameDescriptor> frames = Dicom::EnhancedMultiFrameImageIOD::loadFrames();
		// Projections carry their geometry in the cone-beam metadata, not as a placement of the image.
		for (auto& f : frames)
		{
			f.frameMatrix = Eigen::Matrix4d::Identity();
			f.hasFrameMatrix = false;
		}
		return frames;
	}

	std::vector<Dicom::FrameGroup> DicomMultiFrameConeBeamIOD::sortAndGroupFrames(const std::vector<Dicom::FrameDescriptor>& frames) const
	{
		// One image per frame, in stored order: the plain object's grouping.
		return Dicom::IOD::sortAndGroupFrames(frames);
	}

	void DicomMultiFrameConeBeamIOD::loadFrameProperties(const Dicom::FrameDescriptor& frame, SharedImageSet& set)
	{
		Dicom::EnhancedMultiFrameImageIOD::loadFrameProperties(frame, set);
		if (Utils::isConeBeamData(set))
			m_functionalGroups.loadGeometry(set, frame.indexInSet);
	}
}
