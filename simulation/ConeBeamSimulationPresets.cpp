// The numbered acquisition geometries and patient motions of the cone-beam simulation.
#include "geometry/GeometryPresets.h"
#include "geometry/MotionUtils.h"
#include "host/lib/SharedImage.h"
#include "simulation/ConeBeamSimulation.h"

#include <algorithm>
#include <cmath>

namespace Kestrion::CT
{
	namespace
	{
		struct MotionValues
		{
			int par;
			Eigen::Vector3i pos;
			Eigen::Vector3d amp;
			Eigen::Vector3d ofs;
			bool jitter;
		};

		/// Preset p for F frames; p outside 0 to 7 gives nothing.
		std::optional<MotionValues> motionPresetValues(int p, int frames)
		{
			const int q = frames / 4, h = frames / 2;
			const int r = int(0.25 * q);
			const Eigen::Vector3d nodOffset(0, -40, -66), zero = Eigen::Vector3d::Zero(), jitter(25, 0.5, 5);
			const Eigen::Vector3d nod(0, 10, 3);
			switch (p)
			{
			case ConeBeamSimulation::NoMotion: return MotionValues{0, Eigen::Vector3i::Zero(), zero, zero, false};
			case ConeBeamSimulation::FollowingDetector:
				return MotionValues{6, Eigen::Vector3i(q, q + r, q + int(1.5 * r)), Eigen::Vector3d(0, -15, -5), nodOffset, false};
			case ConeBeamSimulation::NodAfter25: return MotionValues{4, Eigen::Vector3i(q - r, q, q + r), nod, nodOffset, false};
			case ConeBeamSimulation::NodAfter50: return MotionValues{4, Eigen::Vector3i(h - r, h, h + r), nod, nodOffset, false};
			case ConeBeamSimulation::NodAfter75: return MotionValues{4, Eigen::Vector3i(3 * q - r, 3 * q, 3 * q + r), nod, nodOffset, false};
			case ConeBeamSimulation::DeviceJitter: return MotionValues{3, Eigen::Vector3i::Zero(), jitter, zero, true};
			case ConeBeamSimulation::Ramp: return MotionValues{4, Eigen::Vector3i(q - r, q, q + r), Eigen::Vector3d(0, 10, 5), zero, false};
			case ConeBeamSimulation::IsoJitter: return MotionValues{4, Eigen::Vector3i::Zero(), jitter, zero, true};
			default: return std::nullopt;
			}
		}
	}

	void ConeBeamSimulation::setGeometryPreset(int preset)
	{
		if (m_projections || preset == customPreset)
			return;
		applyGeometryPreset(p_geometryPreset.value());
	}

	double ConeBeamSimulation::fullCircleRange(int frames)
	{
		// The legacy geometry puts frame i at i range / (n - 1), its last frame at the range: a
		// full circle of n distinct views ends one step short of 360 degrees, else the last frame
		// repeats the first and a reconstruction weighs that view twice.
		return frames > 1 ? 360.0 * (frames - 1) / frames : 360.0;
	}

	void ConeBeamSimulation::followFullCircle()
	{
		if (!m_fullCircleFrames || m_geometry.angleRange != fullCircleRange(*m_fullCircleFrames))
		{
			m_fullCircleFrames.reset();
			return;
		}
		m_fullCircleFrames = p_frames.value();
		m_geometry.angleRange = fullCircleRange(p_frames.value());
	}

	void ConeBeamSimulation::applyGeometryPreset(int preset)
	{
		ConeBeamGeometry& g = m_geometry;
		m_fullCircleFrames.reset();
		g.angles.clear();
		g.offsets.clear();
		g.useMatrices = false;
		g.useFanBeam = false;
		g.reconSize = m_volume.descriptor().extent().maxCoeff();
		// Built with an input set, the algorithm has no iso-centre of its own until the set is
		// dropped; it is derived from the volume then.
		if (!m_isoMatrix)
			m_isoMatrix = volumeIsoMatrix();
		g.setIsoMatrix(*m_isoMatrix);
		setGeometryGlobalParam(g, 0.0, 0.0, g.angleStart, 0.0, 0.0);
		setGeometryDetectorParam(g, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
		p_width.setValue(512);
		p_height.setValue(512);
		p_frames.setValue(400);

		const double start = g.angleStart;
		switch (preset)
		{
		case HalfScan:
		case FullScan:
			setGeometryGlobalParam(g, 1200.0, 700.0, start, preset == HalfScan ? 180.0 : fullCircleRange(p_frames.value()), 0.0);
			setGeometryDetectorParam(g, 300.0, 300.0, 0.0, 0.0, 0.0, 0.0);
			if (preset == FullScan)
				m_fullCircleFrames = p_frames.value();
			break;
		case ShortScan:
			setGeometryGlobalParam(g, 527.8, 334.3, start, 200.0, 4.89);
			setGeometryDetectorParam(g, 130.05, 130.05, 0.0, 0.0, -2.5, 0.0);
			break;
		case SingleShot:
		case BiplanarShot:
			setGeometryGlobalParam(g, 1200.0, 700.0, start + 180.0, preset == SingleShot ? 0.0 : 90.0, 0.0);
			setGeometryDetectorParam(g, 300.0, 300.0, 0.0, 0.0, 0.0, 0.0);
			p_frames.setValue(preset == SingleShot ? 1 : 2);
			break;
		case EOS:
			p_width.setValue(1800);
			p_height.setValue(1800);
			GeometryPresets::EOS::setGeometry(g, p_height.value());
			p_frames.setValue(2);
			break;
		case CArm:
		case CardiovascularCArm:
			p_width.setValue(preset == CArm ? 2000 : 3000);
			p_height.setValue(preset == CArm ? 2000 : 3000);
			GeometryPresets::CArm::setGeometry(g, preset == CardiovascularCArm);
			break;
		default: break;
		}
	}

	void ConeBeamSimulation::setMotionPreset(int preset)
	{
		if (m_projections || preset == customPreset)
			return;
		if (auto v = motionPresetValues(preset, p_frames.value()))
			setMotion(v->par, v->pos, v->amp, v->ofs, v->jitter);
	}

	void ConeBeamSimulation::setMotion(int par, const Eigen::Vector3i& pos, const Eigen::Vector3d& amp, const Eigen::Vector3d& ofs, bool jitterMode)
	{
		if (m_projections)
			return;
		if (!m_motionProperties)
			m_motionProperties = std::make_unique<Properties>("motion");
		m_motionProperties->setParam("par", par);
		m_motionProperties->setParam("pos", pos);
		m_motionProperties->setParam("amp", amp);
		m_motionProperties->setParam("ofs", ofs);
		m_motionProperties->setParam("jitterMode", jitterMode);
		if (p_motionPreset.value() == customPreset)
			return;
		m_geometry.frameIsoMatrices.clear();
		// A frame count that the run refuses (none, or more frames than memory holds) gets no
		// motion either: its per-frame poses would be the first allocation to fail.
		if (p_frames.value() < 1 || sizeProblem())
			return;
		// No motion leaves the list empty; a pose parameter outside 1 to 6 with an amplitude is
		// refused by the motion model as an invalid configuration.
		if ((amp.array().abs() <= 1e-12).all())
			return;
		std::vector<Eigen::Matrix4d> motion;
		if (Utils::Motion::computeMotion(motion, m_geometry.isoMatrix(), p_frames.value(), par, pos, amp, ofs, jitterMode, p_randomSeed.value()))
			m_geometry.frameIsoMatrices.assign(motion.begin(), motion.end());
	}
}
