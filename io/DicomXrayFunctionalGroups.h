#pragma once
// The DICOM module of enhanced multi-frame X-ray objects: the distances and the imager pixel
// spacing given once for the object, and the positioner angle of every frame inside the
// Per-frame Functional Groups Sequence. loadGeometry writes them into the legacy cone-beam geometry.
#include "frame/sdk/DicomSequence.h"
#include "host/dicom/DicomModule.h"

#include <Eigen/Core>

namespace Kestrion
{
	class SharedImageSet;
}

namespace Kestrion::CT
{
	class XrayFunctionalGroups : public Dicom::Module
	{
	public:
		/// One item of the Per-frame Functional Groups Sequence.
		class XrayFunctionalGroupMacro : public Dicom::SequenceItem
		{
		public:
			explicit XrayFunctionalGroupMacro(DcmItem& item);
			~XrayFunctionalGroupMacro() override;

			Dicom::Element<double> m_primaryAngle;
		};

		XrayFunctionalGroups(Dicom::ModuleList& list, int type);
		~XrayFunctionalGroups() override;

		/// Writes frame `frameIndex`'s angle and, at frame 0, the distances and detector size.
		void loadGeometry(SharedImageSet& set, int frameIndex);

		Dicom::Element<double> m_distanceSourceToDetector;
		Dicom::Element<double> m_distanceSourceToPatient;
		Dicom::Element<double> m_distanceSourceToIsocenter;
		/// (row spacing, column spacing).
		Dicom::Element<Eigen::Vector2d> m_imagerPixelSpacing;
		Dicom::Sequence<XrayFunctionalGroupMacro> m_perFrameGroups;
	};
}
