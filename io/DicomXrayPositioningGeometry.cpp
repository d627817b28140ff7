// The device rules that turn the positioning attributes into the legacy cone-beam geometry, frame
// by frame: selection, the Siemens, TOSHIBA_MEC, EOS and generic rules, and the steps all share.
#include "data/ConeBeamMetadata.h"
#include "geometry/GeometryPresets.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/Pose.h"
#include "host/lib/SharedImageSet.h"
#include "io/DicomGeometryValues.h"
#include "io/DicomXrayPositioning.h"

#include <cmath>
#include <numbers>
#include <optional>

namespace Kestrion::CT
{
	namespace
	{
		constexpr double s_distanceTolerance = 0.01;
		constexpr int s_eosSecondShotWidth = 1764;

		bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

		/// What the consistency checks compare later frames with: the distances of the first frame
		/// of the series that carried them. Each object of a series has its own module, so the
		/// reference lives with the set being loaded (one load at a time per thread).
		struct DistanceReference
		{
			const SharedImageSet* set = nullptr;
			std::optional<double> sourceDetector, sourcePatient;
		};
		thread_local DistanceReference t_reference;

		void flipFrame(SharedImageSet& set, int frameIndex, int axis)
		{
			if (MemImage* mem = set.mem(frameIndex))
			{
				ImageProcessing::computeFlipped(*mem, axis);
				set.get(frameIndex)->setDirtyMem();
			}
		}
	}

	XrayPositioning::Device XrayPositioning::device() const
	{
		const std::string m = m_manufacturer.isValid() ? m_manufacturer.value() : std::string();
		Device kind = Device::Generic;
		if (contains(m, "Ziehm"))
			return Device::Ziehm;
		if (contains(m, "Siemens"))
			kind = Device::Siemens;
		else if (contains(m, "EOS imaging"))
			kind = Device::Eos;
		else if (contains(m, "TOSHIBA_MEC"))
			kind = Device::Toshiba;
		if (m_spiralPitchFactor.isValid() && m_spiralPitchFactor.value() != 0.0)
			kind = Device::ProjectionData;
		return kind;
	}

	void XrayPositioning::loadGeometry(SharedImageSet& set, int frameIndex)
	{
		ConeBeamGeometry& g = set.components().getOrCreate<ConeBeamMetadata>().geometry();
		const int frameCount = set.size();
		if (frameIndex == 0 && g.angles.empty())
			g.angles.assign(size_t(frameCount), 0.0);

		const Device kind = device();
		double sign = 1.0;
		switch (kind)
		{
		case Device::Ziehm: ziehmRule(set, frameIndex, g); break;
		case Device::ProjectionData: projectionDataRule(set, frameIndex, g); break;
		case Device::Siemens:
			siemensRule(set, frameIndex, frameCount, g);
			sign = -1.0;
			break;
		default: break;
		}
		if (kind == Device::Toshiba)
			toshibaRule(g, frameIndex);
		else
		{
			primaryAngleStep(g, frameIndex, sign);
			secondaryStep(g, frameIndex, kind);
		}

		if (kind == Device::Eos)
			eosStep(set, frameIndex, g);
		else if (frameIndex == frameCount - 1)
			finalStep(set, frameIndex, kind, g);
		else
			consistencyChecks(set, frameIndex);
	}

	void XrayPositioning::siemensRule(SharedImageSet& set, int frameIndex, int frameCount, ConeBeamGeometry& g)
	{
		flipFrame(set, frameIndex, 0);
		if (m_siemensSourcePatientDistance.isValid())
			g.sourcePatDistance = m_siemensSourcePatientDistance.value();
		if (m_siemensDetectorRotation.isValid())
		{
			const auto& rotation = m_siemensDetectorRotation.value();
			const DcmTagKey tag = m_siemensDetectorRotation.tag();
			if (rotation.size() == size_t(frameCount))
			{
				if (frameIndex >= 0 && size_t(frameIndex) < rotation.size() && rotation[0] != rotation[size_t(frameIndex)])
					registerError({2, 0, "Detector rotation varies between frames, using first entry", tag});
			}
			else if (rotation.size() != 1)
				registerError({2, 0, "Invalid number of rotation entries, using first entry", tag});
		}
		g.reconSize = 250.0;
		g.detSizeX = 381.92;
		g.detSizeY = 297.6;
	}

	void XrayPositioning::primaryAngleStep(ConeBeamGeometry& g, int frameIndex, double sign) const
	{
		if (frameIndex < 0 || size_t(frameIndex) >= g.angles.size())
			return;
		double& angle = g.angles[size_t(frameIndex)];
		if (m_primaryAngleIncrement.isValid())
		{
			const auto& increment = m_primaryAngleIncrement.value();
			if (increment.size() == g.angles.size())
				angle = sign * increment[size_t(frameIndex)];
			else if (increment.size() == 1)
				angle = (frameIndex * sign) * increment[0];
		}
		else if (m_primaryAngle.isValid())
			angle = sign * m_primaryAngle.value();
	}

	void XrayPositioning::toshibaRule(ConeBeamGeometry& g, int frameIndex) const
	{
		const bool inRange = frameIndex >= 0 && size_t(frameIndex) < g.angles.size();
		if (inRange && m_primaryAngle.isValid())
			g.angles[size_t(frameIndex)] = -m_primaryAngle.value();
		if (inRange && m_primaryAngleIncrement.isValid())
		{
			const auto& increment = m_primaryAngleIncrement.value();
			if (increment.size() == g.angles.size())
				g.angles[size_t(frameIndex)] -= increment[size_t(frameIndex)];
			else if (increment.size() == 1)
				g.angles[size_t(frameIndex)] += -frameIndex * increment[0];
		}
		if (m_secondaryAngle.isValid())
			g.reconRotX = m_secondaryAngle.value();
		if (m_secondaryAngleIncrement.isValid())
			g.reconRotX += m_secondaryAngleIncrement.value();
		else if (m_secondaryAngle.isValid() && inRange)
			g.reconRotX = m_secondaryAngle.value();
	}

	void XrayPositioning::secondaryStep(ConeBeamGeometry& g, int frameIndex, Device kind) const
	{
		if (m_secondaryAngleIncrement.isValid())
		{
			// The shear needs the source-detector distance; without it nothing is known of the shear.
			if (kind == Device::Siemens && m_distanceSourceToDetector.isValid())
				g.detShearX = m_distanceSourceToDetector.value() * std::tan(m_secondaryAngleIncrement.value() * std::numbers::pi / 180.0);
		}
		else if (m_secondaryAngle.isValid() && frameIndex >= 0 && size_t(frameIndex) < g.angles.size())
			g.reconRotX = m_secondaryAngle.value();
	}

	void XrayPositioning::eosStep(SharedImageSet& set, int frameIndex, ConeBeamGeometry& g)
	{
		g.useFanBeam = true;
		SharedImage* frame = set.get(frameIndex);
		if (!frame || frameIndex < 0)
			return;
		frame->setDirtyMem();
		int shot = frame->descriptor().width == s_eosSecondShotWidth ? 1 : 0;
		if (m_imageType.exists() && m_imageType.isValid())
		{
			const std::string& type = m_imageType.value();
			if (contains(type, "BIPLANE B"))
				shot = 1;
			else if (contains(type, "BIPLANE A"))
				shot = 0;
			else
				registerError({7, 0, "Image type with value " + type + " not recognized", DcmTagKey()});
		}
		const ConeBeamGeometry s = SpecificProjectionGeometries::EOS::standardGeometry(frame->descriptor().height, frame->descriptor().spacing[0]);
		g.sourceDetDistance = s.sourceDetDistance;
		g.sourcePatDistance = s.sourcePatDistance;
		g.detSizeX = s.detSizeX;
		g.detSizeY = s.detSizeY;
		g.setIsoMatrix(Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.0, 0.0, 180.0)));
		if (g.offsets.size() <= size_t(frameIndex))
			g.offsets.resize(size_t(frameIndex) + 1, Eigen::Vector3d::Zero());
		g.offsets[size_t(frameIndex)] = s.offsets.at(size_t(shot));
		if (g.angles.size() <= size_t(frameIndex))
			g.angles.resize(size_t(frameIndex) + 1, 0.0);
		g.angles[size_t(frameIndex)] = s.angles.at(size_t(shot));
		set.components().getOrCreate<ConeBeamMetadata>().p_i0.setValue(0.0);
	}

	void XrayPositioning::finalStep(SharedImageSet& set, int frameIndex, Device kind, ConeBeamGeometry& g)
	{
		DicomGeometryValues::writeDistances(g, m_distanceSourceToDetector, m_distanceSourceToPatient, m_distanceSourceToIsocenter);

		const SharedImage* frame = frameIndex >= 0 ? set.get(frameIndex) : nullptr;
		if (frame && m_detectorElementSpacing.isValid())
			DicomGeometryValues::writeDetectorSize(g, *frame, m_detectorElementSpacing.value());
		else if (m_fieldOfViewDimensions.isValid())
		{
			const auto& fov = m_fieldOfViewDimensions.value();
			if (fov.size() == 2)
				g.detSizeX = fov[0], g.detSizeY = fov[1];
			else if (fov.size() == 1)
				g.detSizeX = g.detSizeY = fov[0];
			else
				registerError({2, 0, "Invalid FieldOfViewDimensions values.", m_fieldOfViewDimensions.tag()});
		}
		else if (frame && m_imagerPixelSpacing.isValid())
			DicomGeometryValues::writeDetectorSize(g, *frame, m_imagerPixelSpacing.value());
		else
			registerError({2, 0, "No spacing information provided.", m_imagerPixelSpacing.tag()});

		if (kind == Device::Ziehm && hasZiehmSeriesPoints())
		{
			ConeBeamMetadata& metadata = set.components().getOrCreate<ConeBeamMetadata>();
			metadata.p_i0.setValue(0.0153353);
			metadata.p_globalScaling.setValue(5.0);
			g.sourceDetDistance = 1110.0;
			g.sourcePatDistance = 725.95;
			g.reconSize = 200.0;
			g.angleStart = 0.0;
			g.angleRange = 130.1549;
		}
	}

	void XrayPositioning::consistencyChecks(const SharedImageSet& set, int frameIndex)
	{
		if (frameIndex == 0 || t_reference.set != &set)
			t_reference = DistanceReference{&set, {}, {}};
		const auto check = [this](const Dicom::Element<double>& element, std::optional<double>& reference, const char* text) {
			if (!element.isValid())
				return;
			if (!reference)
				reference = element.value();
			else if (std::abs(element.value() - *reference) > s_distanceTolerance)
				registerError({2, 0, text, element.tag()});
		};
		check(m_distanceSourceToDetector, t_reference.sourceDetector, "Source-Detector distance varies between frames");
		check(m_distanceSourceToPatient, t_reference.sourcePatient, "Source-Patient distance varies between frames");
	}
}
