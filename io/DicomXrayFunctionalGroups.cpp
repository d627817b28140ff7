/*
 * Writes the geometry of an enhanced object into the set's metadata, one frame at a time. Frame 0
 * should come first: it creates the angle list when that is empty, and later frames write only
 * into slots that exist. Values common to the whole object are also written at frame 0 alone.
 */
#include "io/DicomXrayFunctionalGroups.h"

#include "data/ConeBeamMetadata.h"
#include "host/lib/SharedImageSet.h"
#include "io/DicomGeometryValues.h"

namespace Kestrion::CT
{
	XrayFunctionalGroups::XrayFunctionalGroupMacro::XrayFunctionalGroupMacro(DcmItem& item)
		: Dicom::SequenceItem(item)
		, m_primaryAngle(*this, DcmTagKey(0x0018, 0x1510), 1, true)
	{
	}

	XrayFunctionalGroups::XrayFunctionalGroupMacro::~XrayFunctionalGroupMacro() = default;

	XrayFunctionalGroups::XrayFunctionalGroups(Dicom::ModuleList& list, int type)
		: Dicom::Module(list, type)
		, m_distanceSourceToDetector(*this, DcmTagKey(0x0018, 0x1110), 1, true)
		, m_distanceSourceToPatient(*this, DcmTagKey(0x0018, 0x1111), 1, true)
		, m_distanceSourceToIsocenter(*this, DcmTagKey(0x0018, 0x9402), 1, true)
		, m_imagerPixelSpacing(*this, DcmTagKey(0x0018, 0x1164), 1, true)
		, m_perFrameGroups(*this, DcmTagKey(0x5200, 0x9230), 0)
	{
		m_perFrameGroups.reload();
	}

	XrayFunctionalGroups::~XrayFunctionalGroups() = default;

	void XrayFunctionalGroups::loadGeometry(SharedImageSet& set, int frameIndex)
	{
		ConeBeamGeometry& g = set.components().getOrCreate<ConeBeamMetadata>().geometry();
		if (frameIndex == 0 && g.angles.empty())
			g.angles.assign(size_t(set.size()), 0.0);

		const auto* item = frameIndex >= 0 ? m_perFrameGroups.item(size_t(frameIndex)) : nullptr;
		// The error does not end the call, so frame 0 still writes its distances and detector
		// size.
		if (!item)
			registerError({1, 1, "per-frame sequence is missing or does not have enough elements", m_perFrameGroups.tag()});
		else if (item->m_primaryAngle.isValid() && size_t(frameIndex) < g.angles.size())
			g.angles[size_t(frameIndex)] = item->m_primaryAngle.value();

		if (frameIndex != 0)
			return;
		DicomGeometryValues::writeDistances(g, m_distanceSourceToDetector, m_distanceSourceToPatient, m_distanceSourceToIsocenter);
		const SharedImage* image = set.get(0);
		// Both spacings must be positive. A frame 1000 wide and 800 high with spacing (0.2, 0.3)
		// gets the size 300 by 160.
		if (image && m_imagerPixelSpacing.isValid() && m_imagerPixelSpacing.value().minCoeff() > 0.0)
			DicomGeometryValues::writeDetectorSize(g, *image, m_imagerPixelSpacing.value());
	}
}
