/*
 * Binds the DICOM elements that the geometry rules draw on: standard angles, distances and
 * spacings, and private values from several groups. The constructor first ties every member to its
 * tag, then loads the spot sequence, and last uses the SOP Class UID of the dataset to attach
 * conditions and validators. The values are not turned into geometry here; this code settles only
 * which elements exist and what counts as acceptable content.
 */
#include "io/DicomXrayPositioning.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <algorithm>
#include <array>

namespace Kestrion::CT
{
	namespace
	{
		using Dicom::Bytes;
		constexpr const char* s_xRayAngiography = "1.2.840.10008.5.1.4.1.1.12.1";
		constexpr std::array<const char*, 4> s_digitalXRay = {"1.2.840.10008.5.1.4.1.1.1.1", "1.2.840.10008.5.1.4.1.1.1.1.1", "1.2.840.10008.5.1.4.1.1.1.3", "1.2.840.10008.5.1.4.1.1.1.3.1"};

		std::string sopClassUid(DcmItem* data)
		{
			OFString uid;
			// A null item or an absent UID gives an empty string, which matches none of the
			// classes compared below. The search stays at the top level (OFFalse), so a UID nested
			// in a sequence is not picked up.
			return data && data->findAndGetOFString(DCM_SOPClassUID, uid, 0, OFFalse).good() ? std::string(uid.c_str()) : std::string();
		}

		// Both limits are included, so -360 and 360 pass. NaN fails both comparisons and is
		// refused.
		bool isAngle(const double& v) { return v >= -360.0 && v <= 360.0; }
	}

	bool XrayPositioning::m_flipAndCropZiehmData = true;

	XrayPositioning::ZiehmImageSpotPositionSequence::ZiehmImageSpotPositionSequence(DcmItem& item)
		: Dicom::SequenceItem(item)
		, m_sourcePoint(*this, DcmTagKey(0x0029, 0x1002), 0, false, EVR_DS)
		, m_detectorTransformation(*this, DcmTagKey(0x0029, 0x1004), 0, false, EVR_DS)
	{
	}

	XrayPositioning::ZiehmImageSpotPositionSequence::~ZiehmImageSpotPositionSequence() = default;

	// Private elements state their value representation next to the tag, except for the sequence;
	// standard ones leave it out. The private tags name fixed blocks, 0x10 or 0x11 in the high
	// byte of the element number, and no private creator is consulted here.
	XrayPositioning::XrayPositioning(Dicom::ModuleList& list, int type)
		: Dicom::Module(list, type)
		, m_primaryAngle(*this, DcmTagKey(0x0018, 0x1510), 1, false)
		, m_secondaryAngle(*this, DcmTagKey(0x0018, 0x1511), 1, false)
		, m_primaryAngleIncrement(*this, DcmTagKey(0x0018, 0x1520), 1, false)
		, m_secondaryAngleIncrement(*this, DcmTagKey(0x0018, 0x1521), 1, false)
		, m_distanceSourceToDetector(*this, DcmTagKey(0x0018, 0x1110), 1, false)
		, m_distanceSourceToPatient(*this, DcmTagKey(0x0018, 0x1111), 1, false)
		, m_distanceSourceToIsocenter(*this, DcmTagKey(0x0018, 0x9402), 1, false)
		, m_imagerPixelSpacing(*this, DcmTagKey(0x0018, 0x1164), 1, false)
		, m_fieldOfViewDimensions(*this, DcmTagKey(0x0018, 0x1149), 1, false)
		, m_detectorElementSpacing(*this, DcmTagKey(0x0018, 0x7022), 1, false)
		, m_ziehmCornerPoints(*this, DcmTagKey(0x0029, 0x1000), 1, false, EVR_DS)
		, m_ziehmSourcePoint(*this, DcmTagKey(0x0029, 0x1001), 1, false, EVR_DS)
		, m_ziehmSpotPositions(*this, DcmTagKey(0x0029, 0x10FF), 1)
		, m_rfdPixelSpacing(*this, DcmTagKey(0x0019, 0x1014), 1, false, EVR_DS)
		, m_rfdColumnStart(*this, DcmTagKey(0x0019, 0x100C), 1, false, EVR_OW)
		, m_rfdColumnEnd(*this, DcmTagKey(0x0019, 0x100D), 1, false, EVR_OW)
		, m_rfdRowStart(*this, DcmTagKey(0x0019, 0x100E), 1, false, EVR_OW)
		, m_rfdRowEnd(*this, DcmTagKey(0x0019, 0x100F), 1, false, EVR_OW)
		, m_rfdDetectorOffset(*this, DcmTagKey(0x0019, 0x1011), 1, false, EVR_OW)
		, m_rfdReconRotX(*this, DcmTagKey(0x0019, 0x110C), 1, false, EVR_OW)
		, m_rfdNegatedAngleStart(*this, DcmTagKey(0x0019, 0x110D), 1, false, EVR_OW)
		, m_rfdNegatedReconOffsetX(*this, DcmTagKey(0x0019, 0x110E), 1, false, EVR_OW)
		, m_rfdReconOffsetY(*this, DcmTagKey(0x0019, 0x110F), 1, false, EVR_OW)
		, m_transverseSpacing(*this, DcmTagKey(0x7029, 0x1002), 1, false, EVR_OB)
		, m_axialSpacing(*this, DcmTagKey(0x7029, 0x1006), 1, false, EVR_OB)
		, m_constantRadialDistance(*this, DcmTagKey(0x7031, 0x1031), 1, false, EVR_OB)
		, m_focalCentreAngle(*this, DcmTagKey(0x7031, 0x1001), 1, false, EVR_OB)
		, m_focalCentreAxialPosition(*this, DcmTagKey(0x7031, 0x1002), 1, false, EVR_OB)
		, m_focalCentreRadialDistance(*this, DcmTagKey(0x7031, 0x1003), 1, false, EVR_OB)
		, m_detectorCentralElement(*this, DcmTagKey(0x7031, 0x1033), 1, false, EVR_OB)
		, m_sourceAngularShift(*this, DcmTagKey(0x7033, 0x100B), 1, false, EVR_OB)
		, m_sourceAxialShift(*this, DcmTagKey(0x7033, 0x100C), 1, false, EVR_OB)
		, m_sourceRadialShift(*this, DcmTagKey(0x7033, 0x100D), 1, false, EVR_OB)
		, m_rescaleIntercept(*this, DcmTagKey(0x0028, 0x1052), 1, false)
		, m_rescaleSlope(*this, DcmTagKey(0x0028, 0x1053), 1, false)
		, m_detectorShape(*this, DcmTagKey(0x7029, 0x100B), 1, false, EVR_OB)
		, m_spiralPitchFactor(*this, DcmTagKey(0x0018, 0x9311), 1, false)
		, m_imageType(*this, DcmTagKey(0x0008, 0x0008), 1, false)
		, m_siemensDetectorRotation(*this, DcmTagKey(0x0021, 0x1071), 1, false, EVR_DS)
		, m_siemensSourcePatientDistance(*this, DcmTagKey(0x0021, 0x1017), 1, false, EVR_SL)
		, m_manufacturer(*this, DcmTagKey(0x0008, 0x0070), 1, false)
	{
		m_ziehmSpotPositions.reload();
		const std::string uid = sopClassUid(dataset());
		// The conditions capture the UID by value because they can be called after this
		// constructor has returned, when the local string is gone.
		m_primaryAngle.setCondition([uid] { return uid == s_xRayAngiography; });
		// True for the four digital X-ray classes. Objects of class 12.2 or 66, which the
		// single-frame reader is also registered for, meet neither this condition nor the one
		// above.
		m_imagerPixelSpacing.setCondition([uid] { return std::find(s_digitalXRay.begin(), s_digitalXRay.end(), uid) != s_digitalXRay.end(); });
		m_primaryAngle.setValidator(&isAngle);
		m_secondaryAngle.setValidator(&isAngle);
		// Both spacings have to be positive; one zero is enough to refuse the pair.
		m_imagerPixelSpacing.setValidator([](const Eigen::Vector2d& v) { return v[0] > 0.0 && v[1] > 0.0; });
		// Only the count is checked: 12 values pass, 11 or 13 fail, whatever the numbers are.
		m_ziehmCornerPoints.setValidator([](const std::vector<double>& v) { return v.size() == 12; });
		m_ziehmSourcePoint.setValidator([](const std::vector<double>& v) { return v.size() == 3; });
	}

	XrayPositioning::~XrayPositioning() = default;

	// The switch is static, so a change reaches all instances, including those already built.
	void XrayPositioning::setFlipAndCropZiehmData(bool flipAndCrop) { m_flipAndCropZiehmData = flipAndCrop; }
}
