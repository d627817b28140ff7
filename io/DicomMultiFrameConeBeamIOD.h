#pragma once
// Enhanced multi-frame X-ray angiography objects read as cone-beam projections: one image per
// frame in stored order, without per-frame placement, angles from the functional groups.
#include "host/dicom/DicomIOD.h"
#include "io/DicomXrayFunctionalGroups.h"

namespace Kestrion::CT
{
	class DicomMultiFrameConeBeamIOD : public Dicom::EnhancedMultiFrameImageIOD
	{
	public:
		DicomMultiFrameConeBeamIOD(DcmDataset& dataset, const std::string& sopClassUid);
		~DicomMultiFrameConeBeamIOD() override;

		std::vector<Dicom::FrameDescriptor> loadFrames() override;
		std::vector<Dicom::FrameGroup> sortAndGroupFrames(const std::vector<Dicom::FrameDescriptor>& frames) const override;
		void loadFrameProperties(const Dicom::FrameDescriptor& frame, SharedImageSet& set) override;

	private:
		XrayFunctionalGroups m_functionalGroups;
	};
}
