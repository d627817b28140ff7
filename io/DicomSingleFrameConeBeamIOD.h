#pragma once
// X-ray objects with one frame per file (or one multi-frame angiography file) read as cone-beam
// projections: every frame becomes its own image, single-frame series are ordered by their
// positioner primary angle, and the positioning module writes each frame's geometry.
#include "host/dicom/DicomIOD.h"
#include "io/DicomXrayPositioning.h"

namespace Kestrion::CT
{
	class DicomSingleFrameConeBeamIOD : public Dicom::MultiFrameImageIOD
	{
	public:
		DicomSingleFrameConeBeamIOD(DcmDataset& dataset, const std::string& sopClassUid);
		~DicomSingleFrameConeBeamIOD() override;

		std::vector<Dicom::FrameDescriptor> loadFrames() override;
		/// Angiography objects keep the base grouping; other series are sorted by primary angle
		/// (stable), or keep their order when any frame lacks a valid angle.
		std::vector<Dicom::FrameGroup> sortAndGroupFrames(const std::vector<Dicom::FrameDescriptor>& frames) const override;
		void loadFrameProperties(const Dicom::FrameDescriptor& frame, SharedImageSet& set) override;

		const XrayPositioning& positioning() const { return m_positioning; }

	private:
		Dicom::Element<int> m_numberOfFrames;
		XrayPositioning m_positioning;
	};
}
